/*
 * Dequantises embedding rows to fp16. The q4_0 row goes through dequantizeQ4Frame, given one
 * lambda that turns a block's raw scale bits into a broadcast fp16 vector and one that writes 16
 * unpacked codes as two scaled 8-lane halves. The q8_0 row is unpacked here 8 codes at a time.
 */
#include "inference/runtime/cpu/arm/llm_fp16/embedding_fp16.h"

#include <arm_neon.h>

#include "base/utils/unaligned.h"
#include "inference/runtime/cpu/arm/llm_fp32/embedding_q4_frame.h"

namespace nolkllm {

namespace {

// Widens int8 to int16 and then to fp16 exactly, so the only rounding is in the multiply by the
// scale.
inline float16x8_t scaleCodes(int8x8_t codes, float16x8_t scale) {
  return vmulq_f16(vcvtq_f16_s16(vmovl_s8(codes)), scale);
}

}  // namespace

void dequantize_row_q4_0(const uint8_t* blocks, const uint16_t* scales, __fp16* out, int width, int num_threads) {
  dequantizeQ4Frame(
      blocks, scales, out, width, num_threads, [](uint16_t bits) { return vreinterpretq_f16_u16(vdupq_n_u16(bits)); },
      [](__fp16* dst, int8x16_t codes, float16x8_t scale) {
        vst1q_f16(dst, scaleCodes(vget_low_s8(codes), scale));
        vst1q_f16(dst + 8, scaleCodes(vget_high_s8(codes), scale));
      });
}

void dequantize_row_q8_0(const int8_t* values, const uint16_t* scales, __fp16* out, int width, int num_threads) {
  // Whole 32-value blocks only: width 4096 gives 128 blocks, and any width % 32 outputs are not
  // written.
  const int count = width / 32;
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int b = 0; b < count; ++b) {
    // The stored 16 bits are reinterpreted as an fp16 value, not converted; loadUnaligned allows
    // scales at any address.
    const float16x8_t scale = vreinterpretq_f16_u16(vdupq_n_u16(loadUnaligned(scales + b)));
    for (int k = 0; k < 32; k += 8) {
      vst1q_f16(out + 32 * b + k, scaleCodes(vld1_s8(values + 32 * b + k), scale));
    }
  }
}

}  // namespace nolkllm
