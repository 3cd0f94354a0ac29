/*
 * Layer normalisation of d0*d1 independent rows of d2 floats, one row per loop iteration spread
 * over OpenMP threads. normaliseRow first takes a float mean, then a variance summed in double and
 * rounded back to float at each element. It then writes beta + gamma * z, four lanes at a time
 * with NEON, with a scalar loop for the d2 % 4 tail.
 */
#include "inference/runtime/cpu/arm/llm_fp32/layer_norm_fp32.h"

#include <arm_neon.h>

#include <cmath>
#include <cstring>

#include "base/log/nolk_log.h"
#include "base/utils/unaligned.h"

namespace nolkllm {

namespace {

// Mean, variance and output of one row; rows are independent, so a row's statistics are taken before any
// of its outputs is written (the output may be the input).
void normaliseRow(const float* row, float* dst, const float* gamma, const float* beta, float epsilon, int d2) {
  float sum = 0.0f;
  for (int j = 0; j < d2; ++j) sum += row[j];
  const float mean = sum / static_cast<float>(d2);
  float s = 0.0f;
  for (int j = 0; j < d2; ++j) {
    const float e = row[j] - mean;
    // The square of a float deviation is exact in double, so only the add rounds, and then the
    // result goes back to float. Keep this cast order to reproduce the header's rounding, because
    // a pure float or pure double sum gives different bits.
    s = static_cast<float>(static_cast<double>(s) + static_cast<double>(e) * static_cast<double>(e));
  }
  const float sd = std::sqrt(s / static_cast<float>(d2) + epsilon);
  const float32x4_t vmean = vdupq_n_f32(mean);
  const float32x4_t vsd = vdupq_n_f32(sd);
  int j = 0;
  for (; j + 4 <= d2; j += 4) {
    // z is divided by sd, not multiplied by a reciprocal. This makes the vector lanes match the
    // scalar tail's (row[j] - mean) / sd bit for bit.
    const float32x4_t z = vdivq_f32(vsubq_f32(vld1q_f32(row + j), vmean), vsd);
    vst1q_f32(dst + j, vaddq_f32(loadUnalignedF32x4(beta + j), vmulq_f32(loadUnalignedF32x4(gamma + j), z)));
  }
  for (; j < d2; ++j) dst[j] = loadUnaligned(beta + j) + loadUnaligned(gamma + j) * ((row[j] - mean) / sd);
}

}  // namespace

void layer_norm_fp32(const float* x, float* out, const float* gamma, const float* beta, float epsilon, int d0, int d1,
                     int d2, int num_threads) {
  NOLK_LOGD("input shape: [%d, %d, %d]", d0, d1, d2);
  const long rows = static_cast<long>(d0) * d1;
  // An empty shape or zero width returns at once, before the mean's division by d2.
  if (rows <= 0 || d2 <= 0) return;
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long r = 0; r < rows; ++r) normaliseRow(x + r * d2, out + r * d2, gamma, beta, epsilon, d2);
}

}  // namespace nolkllm
