// The 8-bit tiny classifier in int64 from the integer models of its layers (convolution with zero points
// and groups, requantisation, 8-bit add, average pooling, softmax), sharing no code with the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/classic_fixture_gen/tiny_cnn_quant.h"

namespace nolkref {

struct TinyCnnCodes {
  std::vector<int64_t> logits;  // [n, 10]
  std::vector<int64_t> prob;    // [n, 10]
};

// `input` is [n, 3, 32, 32] floats in NCHW, quantised as the runtime's input copy does: round(x / scale)
// with halves away from zero, plus the zero point, clamped to the type's range.
TinyCnnCodes tinyCnnQuantReference(const nolkfixture::TinyCnnQuant& q, const std::vector<float>& input, int n);

}  // namespace nolkref
