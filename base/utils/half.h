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

// Converts `count` halves; source and destination must not overlap. The source may sit at any byte
// address (weights are used in place from the file), so it is read as bytes.
inline void convertHalfToFloat(const uint16_t* src, float* dst, size_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(src);
  const size_t vector_end = count - count % 4;
  for (size_t i = 0; i < vector_end; i += 4) {
    vst1q_f32(dst + i, vcvt_f32_f16(vreinterpret_f16_u8(vld1_u8(bytes + 2 * i))));
  }
  for (size_t i = vector_end; i < count; ++i) {
    uint16_t bits;
    std::memcpy(&bits, bytes + 2 * i, sizeof(bits));
    dst[i] = halfToFloat(bits);
  }
}

}  // namespace nolkllm
