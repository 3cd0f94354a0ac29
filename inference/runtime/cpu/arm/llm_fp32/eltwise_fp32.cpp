/*
 * NEON element-wise kernels on float arrays. Each walks its data four floats per vector and
 * finishes the remainder one at a time; scaling and masking split their work over threads.
 */
#include "inference/runtime/cpu/arm/llm_fp32/eltwise_fp32.h"

#include <arm_neon.h>

#include <algorithm>

namespace nolkllm {

void addFp32(const float* a, const float* b, float* y, int64_t n, bool relu) {
  // Clears the low two bits of n: n = 10 gives body 8, leaving elements 8 and 9 to the scalar
  // loop.
  const int64_t body = n & ~int64_t{3};
  const float32x4_t zero = vdupq_n_f32(0.0f);
  for (int64_t i = 0; i < body; i += 4) {
    float32x4_t s = vaddq_f32(vld1q_f32(a + i), vld1q_f32(b + i));
    if (relu) s = vmaxq_f32(s, zero);
    vst1q_f32(y + i, s);
  }
  for (int64_t i = body; i < n; ++i) {
    const float s = a[i] + b[i];
    y[i] = relu && !(s > 0.0f) && s == s ? 0.0f : s;  // as vmaxq_f32: NaN passes, -0 becomes +0
  }
}

void mulFp32(const float* a, const float* b, float* y, int64_t n) {
  const int64_t body = n & ~int64_t{3};
  for (int64_t i = 0; i < body; i += 4) vst1q_f32(y + i, vmulq_f32(vld1q_f32(a + i), vld1q_f32(b + i)));
  for (int64_t i = body; i < n; ++i) y[i] = a[i] * b[i];
}

void scaleFp32(const float* x, float* y, int64_t n, float scale, int threads) {
  const int64_t groups = n / 4;
  const int nthreads = threads > 0 ? threads : 1;
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (int64_t g = 0; g < groups; ++g) vst1q_f32(y + 4 * g, vmulq_n_f32(vld1q_f32(x + 4 * g), scale));
  // The remainder of at most three elements runs on the calling thread after the parallel loop.
  for (int64_t i = 4 * groups; i < n; ++i) y[i] = x[i] * scale;
}

void maskFutureFp32(float* y, int64_t blocks, int rows, int columns, int n_past, float value, int threads) {
  const int nthreads = threads > 0 ? threads : 1;
  const float32x4_t v = vdupq_n_f32(value);
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (int64_t b = 0; b < blocks; ++b) {
    for (int r = 0; r < rows; ++r) {
      float* row = y + (b * rows + r) * static_cast<int64_t>(columns);
      // Row r of a block keeps columns up to r + n_past and gets value from there on; e.g. n_past
      // = 2 keeps columns 0..2 of row 0. A negative start clamps to 0.
      int c = static_cast<int>(std::max<int64_t>(0, int64_t{r} + n_past + 1));
      for (; c + 4 <= columns; c += 4) vst1q_f32(row + c, v);
      for (; c < columns; ++c) row[c] = value;
    }
  }
}

}  // namespace nolkllm
