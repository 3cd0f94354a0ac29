#include <arm_neon.h>

#include <chrono>

#include "inference/runtime/cpu/llm_op/alibi_llm_cpu.h"

namespace nolkllm {

namespace {

float roundToHalf(float v) { return static_cast<float>(static_cast<__fp16>(v)); }

// out = fp16(slope * c + in) over one row of scores, the arithmetic in fp32 with a single rounding to
// fp16, eight columns at a time. Only conversions touch fp16, so any core runs it.
void biasRow(const __fp16* in, __fp16* out, float slope, int columns) {
  const int32_t first[4] = {0, 1, 2, 3};
  const int32x4_t iota = vld1q_s32(first);
  const float32x4_t vslope = vdupq_n_f32(slope);
  int c = 0;
  for (; c + 8 <= columns; c += 8) {
    const float32x4_t c0 = vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c), iota));
    const float32x4_t c1 = vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c + 4), iota));
    const float32x4_t lo = vaddq_f32(vmulq_f32(vslope, c0), vcvt_f32_f16(vld1_f16(in + c)));
    const float32x4_t hi = vaddq_f32(vmulq_f32(vslope, c1), vcvt_f32_f16(vld1_f16(in + c + 4)));
    vst1_f16(out + c, vcvt_f16_f32(lo));
    vst1_f16(out + c + 4, vcvt_f16_f32(hi));
  }
  for (; c < columns; ++c) {
    const float biased = slope * static_cast<float>(c);
    out[c] = static_cast<__fp16>(biased + static_cast<float>(in[c]));
  }
}

}  // namespace

int ALiBiLLMCPUFP16::forward() {
  NOLK_LOGD("ALiBiLLMCPUFP16::forward\n");
  profileStart(runtime_, "Alibi");
  const auto start = std::chrono::steady_clock::now();
  int heads = 0, rows = 0, columns = 0;
  const int shape = readShape(&heads, &rows, &columns);
  if (shape != 0) return shape;
  SlopeBase base = slopeBase(heads);
  base.m0 = roundToHalf(base.m0);
  base.m1 = roundToHalf(base.m1);
  NOLK_LOGD("n_heads_log2_floor: %d, m0: %f, m1: %f", base.n, base.m0, base.m1);
  const __fp16* in = static_cast<const __fp16*>(input_->memBlock()->data_);
  __fp16* out = static_cast<__fp16*>(output_->memBlock()->data_);
  const int threads = num_of_threads_ > 0 ? num_of_threads_ : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < heads; ++h) {
    const float slope = roundToHalf(headSlope(base, h));
    for (int r = 0; r < rows; ++r) {
      const long offset = (static_cast<long>(h) * rows + r) * columns;
      biasRow(in + offset, out + offset, slope, columns);
    }
  }
  profileStop(runtime_, "Alibi");
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  NOLK_LOGD("ALiBiLLMCPUFP16 cost time : %d us\n", static_cast<int>(us.count()));
  return 0;
}

}  // namespace nolkllm
