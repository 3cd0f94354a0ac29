// Loads of values at any address: weights are used in place from the weights file, where a tensor may
// start at any byte, and a typed load of a misaligned value (scalar or vector) is undefined. Byte loads
// carry no alignment requirement.
#pragma once

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

namespace nolkllm {

template <class T>
inline T loadUnaligned(const T* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float32x4_t loadUnalignedF32x4(const float* p) {
  return vreinterpretq_f32_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(p)));
}
inline float16x4_t loadUnalignedF16x4(const __fp16* p) {
  return vreinterpret_f16_u8(vld1_u8(reinterpret_cast<const uint8_t*>(p)));
}
inline float16x8_t loadUnalignedF16x8(const __fp16* p) {
  return vreinterpretq_f16_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(p)));
}

}  // namespace nolkllm
