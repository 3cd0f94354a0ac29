#include "inference/runtime/cpu/arm/llm_fp32/embedding_fp32.h"

#include <arm_neon.h>

#include "inference/runtime/cpu/arm/llm_fp32/embedding_q4_frame.h"

namespace nolkllm {

namespace {

// code * scale is exact in single precision (a 4-bit code times an 11-bit significand), so one rounding
// to fp16 gives the half-precision product without half-precision arithmetic.
inline float32x4_t productAsHalf(int16x4_t codes, float32x4_t scale) {
  return vcvt_f32_f16(vcvt_f16_f32(vmulq_f32(vcvtq_f32_s32(vmovl_s16(codes)), scale)));
}

}  // namespace

void dequantize_row_q4_0(const uint8_t* blocks, const uint16_t* scales, float* out, int width, int num_threads) {
  dequantizeQ4Frame(
      blocks, scales, out, width, num_threads,
      [](uint16_t bits) { return vcvt_f32_f16(vreinterpret_f16_u16(vdup_n_u16(bits))); },
      [](float* dst, int8x16_t codes, float32x4_t scale) {
        const int16x8_t lo = vmovl_s8(vget_low_s8(codes));
        const int16x8_t hi = vmovl_s8(vget_high_s8(codes));
        vst1q_f32(dst, productAsHalf(vget_low_s16(lo), scale));
        vst1q_f32(dst + 4, productAsHalf(vget_high_s16(lo), scale));
        vst1q_f32(dst + 8, productAsHalf(vget_low_s16(hi), scale));
        vst1q_f32(dst + 12, productAsHalf(vget_high_s16(hi), scale));
      });
}

}  // namespace nolkllm
