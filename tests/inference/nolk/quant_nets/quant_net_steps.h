// The layer steps of an 8-bit net in int64, from the integer models of its layers (convolution with zero
// points and groups, requantisation, 8-bit add, average pooling), sharing no code with the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/classic_fixture_gen/quant_layers.h"

namespace nolkref {

// A batch of feature maps as codes, [n, c, h, w].
struct Codes {
  int64_t c, h, w;
  std::vector<int64_t> v;
};

// `input` [n, c, size, size] floats quantised as the runtime's input copy does: round(x / scale) with
// halves away from zero, plus the zero point, clamped to the type's range.
Codes quantiseInput(const std::vector<float>& input, int64_t c, int64_t size, const nolkfixture::QuantParams& q,
                    bool is_signed);

// The layer's convolution of `in` (of quantisation `from`): per-channel (or per-tensor) multipliers of
// input scale x weight scale (a float product) over the output scale.
Codes convolve(const Codes& in, int64_t n, const nolkfixture::QuantParams& from, const nolkfixture::QuantConv& w,
               bool depthwise, int64_t stride, int64_t pad, bool is_signed);

// a + b, each of its own quantisation, into `out`.
Codes add(const Codes& a, const nolkfixture::QuantParams& qa, const Codes& b, const nolkfixture::QuantParams& qb,
          const nolkfixture::QuantParams& out, bool is_signed);

// The average over each whole plane, in the input's quantisation.
Codes globalAveragePool(const Codes& in, int64_t n);

}  // namespace nolkref
