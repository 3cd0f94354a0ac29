// Affine 8-bit quantisation of floats (q = round(x / scale) + zero point, ties away from zero) and its
// inverse, shared by the runtime's tensor copies.
#pragma once

#include <arm_neon.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nolkllm {

// One value, computed in double precision and clamped into [qmin, qmax]. A NaN (from a NaN input or a
// zero scale with a zero input) maps to the zero point rather than to an undefined conversion.
inline int quantizeValue(float x, float scale, int zero_point, int qmin, int qmax) {
  double q = std::round(static_cast<double>(x) / static_cast<double>(scale));
  if (std::isnan(q)) q = 0.0;
  q += zero_point;
  q = std::min(std::max(q, static_cast<double>(qmin)), static_cast<double>(qmax));
  return static_cast<int>(q);
}

// Quantises `count` floats into bytes: [0, 255] for uint8 models, [-128, 127] (stored as two's
// complement bytes) for int8 models.
inline void quantize(const float* src, uint8_t* dst, int count, float scale, int zero_point, int qmin,
                     int qmax, int num_threads) {
  if (count <= 0) return;
  const int threads = std::max(1, std::min(count, num_threads));
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < count; ++i) {
    dst[i] = static_cast<uint8_t>(quantizeValue(src[i], scale, zero_point, qmin, qmax));
  }
}

namespace detail {

inline float32x4x2_t widenToFloat(int8x8_t q) {
  const int16x8_t w = vmovl_s8(q);
  return {{vcvtq_f32_s32(vmovl_s16(vget_low_s16(w))), vcvtq_f32_s32(vmovl_s16(vget_high_s16(w)))}};
}

inline float32x4x2_t widenToFloat(uint8x8_t q) {
  const uint16x8_t w = vmovl_u8(q);
  return {{vcvtq_f32_u32(vmovl_u16(vget_low_u16(w))), vcvtq_f32_u32(vmovl_u16(vget_high_u16(w)))}};
}

inline int8x8_t load8(const int8_t* p) { return vld1_s8(p); }
inline uint8x8_t load8(const uint8_t* p) { return vld1_u8(p); }

// Groups of 8 as q * scale + (-zero_point * scale) with one fused multiply-add in single precision;
// the last count % 8 values as (q - zero_point) * scale in double precision.
template <typename Q>
void dequantize(const Q* src, float* dst, int count, float scale, int zero_point, int num_threads) {
  if (count <= 0) return;
  const int groups = count / 8;
  if (groups > 0) {
    const float32x4_t vscale = vdupq_n_f32(scale);
    const float32x4_t vbias = vdupq_n_f32(static_cast<float>(-zero_point) * scale);
    const int threads = std::max(1, std::min(groups, num_threads));
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int g = 0; g < groups; ++g) {
      const float32x4x2_t q = widenToFloat(load8(src + 8 * g));
      vst1q_f32(dst + 8 * g, vfmaq_f32(vbias, q.val[0], vscale));
      vst1q_f32(dst + 8 * g + 4, vfmaq_f32(vbias, q.val[1], vscale));
    }
  }
  for (int i = groups * 8; i < count; ++i) {
    dst[i] = static_cast<float>(static_cast<double>(src[i] - zero_point) * static_cast<double>(scale));
  }
}

}  // namespace detail

inline void dequantize_int8(const int8_t* src, float* dst, int count, float scale, int zero_point,
                            int num_threads) {
  detail::dequantize(src, dst, count, scale, zero_point, num_threads);
}

inline void dequantize_uint8(const uint8_t* src, float* dst, int count, float scale, int zero_point,
                             int num_threads) {
  detail::dequantize(src, dst, count, scale, zero_point, num_threads);
}

}  // namespace nolkllm
