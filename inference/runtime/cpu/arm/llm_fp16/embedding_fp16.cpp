#include "inference/runtime/cpu/arm/llm_fp16/embedding_fp16.h"

#include <arm_neon.h>

#include "base/utils/unaligned.h"

namespace nolkllm {

namespace {

inline float16x8_t scaleCodes(int8x8_t codes, float16x8_t scale) {
  return vmulq_f16(vcvtq_f16_s16(vmovl_s8(codes)), scale);
}

}  // namespace

void dequantize_row_q4_0(const uint8_t* blocks, const uint16_t* scales, __fp16* out, int width, int num_threads) {
  const int count = width / 32;
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int b = 0; b < count; ++b) {
    const uint8x16_t q = vld1q_u8(blocks + 16 * b);
    const uint8x16x2_t pairs = vzipq_u8(vandq_u8(q, vdupq_n_u8(15)), vshrq_n_u8(q, 4));
    const float16x8_t scale = vreinterpretq_f16_u16(vdupq_n_u16(loadUnaligned(scales + b)));
    __fp16* dst = out + 32 * b;
    for (int half = 0; half < 2; ++half) {
      const int8x16_t codes = vsubq_s8(vreinterpretq_s8_u8(pairs.val[half]), vdupq_n_s8(8));
      vst1q_f16(dst + 16 * half, scaleCodes(vget_low_s8(codes), scale));
      vst1q_f16(dst + 16 * half + 8, scaleCodes(vget_high_s8(codes), scale));
    }
  }
}

void dequantize_row_q8_0(const int8_t* values, const uint16_t* scales, __fp16* out, int width, int num_threads) {
  const int count = width / 32;
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int b = 0; b < count; ++b) {
    const float16x8_t scale = vreinterpretq_f16_u16(vdupq_n_u16(loadUnaligned(scales + b)));
    for (int k = 0; k < 32; k += 8) {
      vst1q_f16(out + 32 * b + k, scaleCodes(vld1_s8(values + 32 * b + k), scale));
    }
  }
}

}  // namespace nolkllm
