// The forward both float leaves of the ALiBi operator share; they differ in their element type, the
// rounding of the slopes and the row kernel. The row walk is in an unnamed namespace: each unit compiles
// its own copy for its own instruction set.
#pragma once

#include <arm_neon.h>

#include <chrono>

#include "inference/runtime/cpu/llm_op/alibi_llm_cpu.h"

namespace nolkllm {

namespace {

// The biases slope * c of one row of `columns` scores: step8(c, columns c..c+3, columns c+4..c+7) eight
// columns at a time, then step1(c, bias) for each of the last columns.
template <class Step8, class Step1>
inline void forEachColumnBias(float slope, int columns, Step8 step8, Step1 step1) {
  const int32_t first[4] = {0, 1, 2, 3};
  const int32x4_t iota = vld1q_s32(first);
  const float32x4_t vslope = vdupq_n_f32(slope);
  int c = 0;
  for (; c + 8 <= columns; c += 8) {
    const float32x4_t c0 = vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c), iota));
    const float32x4_t c1 = vcvtq_f32_s32(vaddq_s32(vdupq_n_s32(c + 4), iota));
    step8(c, vmulq_f32(vslope, c0), vmulq_f32(vslope, c1));
  }
  for (; c < columns; ++c) step1(c, slope * static_cast<float>(c));
}

}  // namespace

template <class T, float (*roundSlope)(float), void (*biasRow)(const T*, T*, float, int)>
int ALiBiLLMCPU::biasHeads(int* us) {
  profileStart(runtime_, "Alibi");
  const auto start = std::chrono::steady_clock::now();
  int heads = 0, rows = 0, columns = 0;
  const int shape = readShape(&heads, &rows, &columns);
  if (shape != 0) return shape;
  SlopeBase base = slopeBase(heads);
  base.m0 = roundSlope(base.m0);
  base.m1 = roundSlope(base.m1);
  NOLK_LOGD("n_heads_log2_floor: %d, m0: %f, m1: %f", base.n, base.m0, base.m1);
  const T* in = static_cast<const T*>(input_->memBlock()->data_);
  T* out = static_cast<T*>(output_->memBlock()->data_);
  const int threads = num_of_threads_ > 0 ? num_of_threads_ : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < heads; ++h) {
    const float slope = roundSlope(headSlope(base, h));
    for (int r = 0; r < rows; ++r) {
      const long offset = (static_cast<long>(h) * rows + r) * columns;
      biasRow(in + offset, out + offset, slope, columns);
    }
  }
  profileStop(runtime_, "Alibi");
  *us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  return 0;
}

}  // namespace nolkllm
