/*
 * Computes fp32 RMS normalisation by giving rmsNormFrame two lambdas: the first forms a row's mean
 * square from a float running sum, and the second scales each value by gamma over the root, four
 * lanes at a time with a scalar tail.
 */
#include "inference/runtime/cpu/arm/llm_fp32/rms_norm_fp32.h"

#include <arm_neon.h>

#include "base/log/nolk_log.h"
#include "base/utils/unaligned.h"
#include "inference/runtime/cpu/arm/llm_fp32/rms_norm_frame.h"

namespace nolkllm {

int rms_norm_fp32(const float* x, float* out, const float* gamma, float epsilon, int d0, int d1, int d2,
                  int num_threads) {
  NOLK_LOGD("input shape: [%d, %d, %d]", d0, d1, d2);
  return rmsNormFrame(
      __FILE__, __func__, x, out, epsilon, d0, d1, d2, num_threads,
      [](const float* row, int n) {
        // The running sum is rounded to float at every step, so it is kept scalar and in order.
        float s = 0.0f;
        for (int j = 0; j < n; ++j) {
          s = static_cast<float>(static_cast<double>(s) + static_cast<double>(row[j]) * static_cast<double>(row[j]));
        }
        // n is at least 1 here, because the frame returns early when d2 <= 0.
        return s / static_cast<float>(n);
      },
      [gamma](const float* row, float* dst, float root, int n) {
        const float32x4_t vroot = vdupq_n_f32(root);
        int j = 0;
        for (; j + 4 <= n; j += 4) {
          // The operation order matches the scalar tail, gamma times (x / root), so vector and
          // tail elements round alike.
          vst1q_f32(dst + j, vmulq_f32(loadUnalignedF32x4(gamma + j), vdivq_f32(vld1q_f32(row + j), vroot)));
        }
        for (; j < n; ++j) dst[j] = loadUnaligned(gamma + j) * (row[j] / root);
      });
}

}  // namespace nolkllm
