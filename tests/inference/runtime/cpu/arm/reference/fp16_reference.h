// Scalar half-precision arithmetic for the test models: each operation rounds its exact result once to
// fp16 (nearest, ties to even), computed through wider types without using fp16 instructions.
#pragma once

#include <cstdint>

namespace nolkref {

__fp16 mulF16(__fp16 a, __fp16 b);
__fp16 addF16(__fp16 a, __fp16 b);
// a * b + c with a single rounding (fused multiply-add).
__fp16 fmaF16(__fp16 a, __fp16 b, __fp16 c);
// Round to an integer (ties to even), infinities saturating and NaN giving 0, into -32768..32767.
int16_t toInt16F16(__fp16 v);
// Saturates an int32 to the int16 range and rounds it to fp16.
__fp16 int32SatToF16(int32_t v);

}  // namespace nolkref
