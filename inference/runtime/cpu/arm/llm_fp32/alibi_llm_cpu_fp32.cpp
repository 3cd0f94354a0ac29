#include <arm_neon.h>

#include <chrono>

#include "inference/runtime/cpu/llm_op/alibi_llm_cpu.h"

namespace nolkllm {

namespace {

// out = in + slope * c over one row of scores, eight columns at a time.
void biasRow(const float* in, float* out, float slope, int columns) {
  const int32_t first[4] = {0, 1, 2, 3};
  const int32x4_t iota = vld1q_s32(first);
  const float32x4_t vslope = vdupq_n_f32(slope);
  int c = 0;
  for (; c + 8 <= columns; c += 8) {
    const float32x4_t c0 = vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c), iota));
    const float32x4_t c1 = vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c + 4), iota));
    vst1q_f32(out + c, vaddq_f32(vld1q_f32(in + c), vmulq_f32(vslope, c0)));
    vst1q_f32(out + c + 4, vaddq_f32(vld1q_f32(in + c + 4), vmulq_f32(vslope, c1)));
  }
  for (; c < columns; ++c) out[c] = in[c] + slope * static_cast<float>(c);
}

}  // namespace

int ALiBiLLMCPUFP32::forward() {
  NOLK_LOGD("ALiBiLLMCPUFP32::forward\n");
  profileStart(runtime_, "Alibi");
  const auto start = std::chrono::steady_clock::now();
  int heads = 0, rows = 0, columns = 0;
  const int shape = readShape(&heads, &rows, &columns);
  if (shape != 0) return shape;
  const SlopeBase base = slopeBase(heads);
  NOLK_LOGD("n_heads_log2_floor: %d, m0: %f, m1: %f", base.n, base.m0, base.m1);
  const float* in = static_cast<const float*>(input_->memBlock()->data_);
  float* out = static_cast<float*>(output_->memBlock()->data_);
  const int threads = num_of_threads_ > 0 ? num_of_threads_ : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < heads; ++h) {
    const float slope = headSlope(base, h);
    for (int r = 0; r < rows; ++r) {
      const long offset = (static_cast<long>(h) * rows + r) * columns;
      biasRow(in + offset, out + offset, slope, columns);
    }
  }
  profileStop(runtime_, "Alibi");
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  NOLK_LOGD("ALiBiLLMCPUFP32 cost time : %d us\n", static_cast<int>(us.count()));
  return 0;
}

}  // namespace nolkllm
