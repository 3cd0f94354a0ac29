// IEEE 754 half precision to single precision, exact for every bit pattern (subnormals, signed zeros,
// infinities; a signalling NaN comes back quiet, as the hardware conversion makes it).
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nolkllm {

inline float halfToFloat(uint16_t bits) {
  __fp16 h;
  std::memcpy(&h, &bits, sizeof(h));
  return static_cast<float>(h);  // FCVT: part of the base architecture, no FP16 arithmetic needed
}

// Converts `count` halves; source and destination must not overlap.
inline void convertHalfToFloat(const uint16_t* src, float* dst, size_t count) {
  const size_t vector_end = count - count % 4;
  for (size_t i = 0; i < vector_end; i += 4) {
    vst1q_f32(dst + i, vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(src + i))));
  }
  for (size_t i = vector_end; i < count; ++i) dst[i] = halfToFloat(src[i]);
}

}  // namespace nolkllm
