#include <arm_neon.h>

#include "inference/runtime/cpu/arm/llm_fp32/alibi_llm_cpu_frame.h"

namespace nolkllm {

namespace {

// The fp32 leaf keeps its slopes as computed.
float exact(float v) { return v; }

// out = in + slope * c over one row of scores, eight columns at a time.
void biasRow(const float* in, float* out, float slope, int columns) {
  forEachColumnBias(
      slope, columns,
      [&](int c, float32x4_t b0, float32x4_t b1) {
        vst1q_f32(out + c, vaddq_f32(vld1q_f32(in + c), b0));
        vst1q_f32(out + c + 4, vaddq_f32(vld1q_f32(in + c + 4), b1));
      },
      [&](int c, float bias) { out[c] = in[c] + bias; });
}

}  // namespace

int ALiBiLLMCPUFP32::forward() {
  NOLK_LOGD("ALiBiLLMCPUFP32::forward\n");
  int us = 0;
  const int shape = biasHeads<float, exact, biasRow>(&us);
  if (shape == 0) NOLK_LOGD("ALiBiLLMCPUFP32 cost time : %d us\n", us);
  return shape;
}

}  // namespace nolkllm
