#include <arm_neon.h>

#include "inference/runtime/cpu/arm/llm_fp32/alibi_llm_cpu_frame.h"

namespace nolkllm {

namespace {

float roundToHalf(float v) { return static_cast<float>(static_cast<__fp16>(v)); }

// out = fp16(slope * c + in) over one row of scores, the arithmetic in fp32 with a single rounding to
// fp16, eight columns at a time. Only conversions touch fp16, so any core runs it.
void biasRow(const __fp16* in, __fp16* out, float slope, int columns) {
  forEachColumnBias(
      slope, columns,
      [&](int c, float32x4_t b0, float32x4_t b1) {
        vst1_f16(out + c, vcvt_f16_f32(vaddq_f32(b0, vcvt_f32_f16(vld1_f16(in + c)))));
        vst1_f16(out + c + 4, vcvt_f16_f32(vaddq_f32(b1, vcvt_f32_f16(vld1_f16(in + c + 4)))));
      },
      [&](int c, float bias) { out[c] = static_cast<__fp16>(bias + static_cast<float>(in[c])); });
}

}  // namespace

int ALiBiLLMCPUFP16::forward() {
  NOLK_LOGD("ALiBiLLMCPUFP16::forward\n");
  int us = 0;
  const int shape = biasHeads<__fp16, roundToHalf, biasRow>(&us);
  if (shape == 0) NOLK_LOGD("ALiBiLLMCPUFP16 cost time : %d us\n", us);
  return shape;
}

}  // namespace nolkllm
