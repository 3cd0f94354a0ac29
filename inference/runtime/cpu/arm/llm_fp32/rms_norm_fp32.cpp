#include "inference/runtime/cpu/arm/llm_fp32/rms_norm_fp32.h"

#include <arm_neon.h>

#include <cmath>
#include <memory>
#include <new>

#include "base/log/nolk_log.h"
#include "base/utils/unaligned.h"

namespace nolkllm {

int rms_norm_fp32(const float* x, float* out, const float* gamma, float epsilon, int d0, int d1, int d2,
                  int num_threads) {
  NOLK_LOGD("input shape: [%d, %d, %d]", d0, d1, d2);
  const long rows = static_cast<long>(d0) * d1;
  if (rows <= 0 || d2 <= 0) return 0;
  std::unique_ptr<float[]> ms(new (std::nothrow) float[rows]);
  if (!ms) {
    NOLK_LOGE("cannot allocate the mean squares of %ld rows.", rows);
    return -2;
  }
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long r = 0; r < rows; ++r) {
    // The running sum is rounded to float at every step, so it is kept scalar and in order.
    const float* row = x + r * d2;
    float s = 0.0f;
    for (int j = 0; j < d2; ++j) {
      s = static_cast<float>(static_cast<double>(s) + static_cast<double>(row[j]) * static_cast<double>(row[j]));
    }
    ms[r] = s / static_cast<float>(d2);
  }
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long r = 0; r < rows; ++r) {
    const float* row = x + r * d2;
    float* dst = out + r * d2;
    const float root = std::sqrt(ms[r] + epsilon);
    const float32x4_t vroot = vdupq_n_f32(root);
    int j = 0;
    for (; j + 4 <= d2; j += 4) {
      vst1q_f32(dst + j, vmulq_f32(loadUnalignedF32x4(gamma + j), vdivq_f32(vld1q_f32(row + j), vroot)));
    }
    for (; j < d2; ++j) dst[j] = loadUnaligned(gamma + j) * (row[j] / root);
  }
  return 0;
}

}  // namespace nolkllm
