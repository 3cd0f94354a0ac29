#include "inference/runtime/cpu/arm/llm_fp32/embedding_fp32.h"

#include <arm_neon.h>

#include "base/utils/unaligned.h"

namespace nolkllm {

namespace {

// code * scale is exact in single precision (a 4-bit code times an 11-bit significand), so one rounding
// to fp16 gives the half-precision product without half-precision arithmetic.
inline float32x4_t productAsHalf(int16x4_t codes, float32x4_t scale) {
  return vcvt_f32_f16(vcvt_f16_f32(vmulq_f32(vcvtq_f32_s32(vmovl_s16(codes)), scale)));
}

}  // namespace

void dequantize_row_q4_0(const uint8_t* blocks, const uint16_t* scales, float* out, int width, int num_threads) {
  const int count = width / 32;
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int b = 0; b < count; ++b) {
    const uint8x16_t q = vld1q_u8(blocks + 16 * b);
    // Byte j holds value 2j in its low nibble and 2j + 1 in its high one.
    const uint8x16x2_t pairs = vzipq_u8(vandq_u8(q, vdupq_n_u8(15)), vshrq_n_u8(q, 4));
    const float32x4_t scale = vcvt_f32_f16(vreinterpret_f16_u16(vdup_n_u16(loadUnaligned(scales + b))));
    float* dst = out + 32 * b;
    for (int half = 0; half < 2; ++half) {
      const int8x16_t codes = vsubq_s8(vreinterpretq_s8_u8(pairs.val[half]), vdupq_n_s8(8));
      const int16x8_t lo = vmovl_s8(vget_low_s8(codes));
      const int16x8_t hi = vmovl_s8(vget_high_s8(codes));
      vst1q_f32(dst + 16 * half, productAsHalf(vget_low_s16(lo), scale));
      vst1q_f32(dst + 16 * half + 4, productAsHalf(vget_high_s16(lo), scale));
      vst1q_f32(dst + 16 * half + 8, productAsHalf(vget_low_s16(hi), scale));
      vst1q_f32(dst + 16 * half + 12, productAsHalf(vget_high_s16(hi), scale));
    }
  }
}

}  // namespace nolkllm
