// Scalar models of the fp16 linear-layer arithmetic, in the documented operation order, sharing no code
// with the kernels. 4-bit weights are given unpacked as in linear_reference.h (nibble[n*K + k], scales
// [N][K/32]); int8 weights as value[n*K + k]; fp16 weights as rows.
#pragma once

#include <cstdint>
#include <vector>

#include "reference/linear_reference.h"

namespace nolkref {

// One fp16 row quantised in natural order.
QuantRow quantizeRowFp16(const __fp16* x, int K);

// One output of the int8-activation layout-2 and layout-0 kernels.
__fp16 layout2OutputFp16(const QuantRow& row, const std::vector<uint8_t>& nibble, const std::vector<__fp16>& scale,
                         int K, int n, __fp16 bias);
__fp16 layout0OutputFp16(const QuantRow& row, const std::vector<uint8_t>& nibble, const std::vector<__fp16>& scale,
                         int K, int n, __fp16 bias);

// Weight of input k of channel n widened to fp16, for each weight form of the fp16-activation path.
struct WidenedWeights {
  virtual ~WidenedWeights() = default;
  virtual __fp16 at(int n, int k) const = 0;
};

// One output of the fp16-activation kernels: 8 fp16 lanes by fused multiply-add over the inputs
// (lane j takes inputs 32b + 4j + m, m = 0..3 in order), `inputs` inputs (a zero-padded last block when
// it is not a multiple of 32), lanes summed in fp32, rounded, added to the bias in fp16.
__fp16 fp16ActOutput(const __fp16* x, const WidenedWeights& w, int inputs, int n, __fp16 bias);

// Packers of the fp16-activation weight forms.
std::vector<uint8_t> packQuadQ4(const std::vector<uint8_t>& nibble, int K, int N);
std::vector<int8_t> packInt8Planes(const std::vector<int8_t>& value, int K, int N);

}  // namespace nolkref
