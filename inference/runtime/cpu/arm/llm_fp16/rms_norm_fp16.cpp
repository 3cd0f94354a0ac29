#include "inference/runtime/cpu/arm/llm_fp16/rms_norm_fp16.h"

#include <arm_neon.h>

#include <cmath>

#include "base/utils/unaligned.h"
#include "inference/runtime/cpu/arm/llm_fp32/rms_norm_frame.h"

namespace nolkllm {

namespace {

constexpr float kEpsilon = 1e-5f;

// Mean square of a row; the fp16 running sum as specified while it stays finite, otherwise the row is
// summed again in fp32 (an fp16 infinity would turn every output of the row into a zero).
float meanSquare(const __fp16* row, int d2) {
  __fp16 s = 0;
  for (int j = 0; j < d2; ++j) {
    const float v = static_cast<float>(row[j]);
    s = static_cast<__fp16>(v * v + static_cast<float>(s));
  }
  if (std::isfinite(static_cast<float>(s))) {
    return static_cast<float>(static_cast<__fp16>(static_cast<float>(s) / static_cast<float>(d2)));
  }
  float wide = 0.0f;
  for (int j = 0; j < d2; ++j) {
    const float v = static_cast<float>(row[j]);
    wide = static_cast<float>(static_cast<double>(wide) + static_cast<double>(v) * v);
  }
  return wide / static_cast<float>(d2);
}

// gamma * (x / root) over one row: the quotient rounded to fp16, the product in fp16.
void normaliseRow(const __fp16* row, __fp16* dst, const __fp16* gamma, float root, int d2) {
  const float32x4_t vroot = vdupq_n_f32(root);
  int j = 0;
  for (; j + 8 <= d2; j += 8) {
    const float16x8_t v = vld1q_f16(row + j);
    const float16x4_t lo = vcvt_f16_f32(vdivq_f32(vcvt_f32_f16(vget_low_f16(v)), vroot));
    const float16x4_t hi = vcvt_f16_f32(vdivq_f32(vcvt_f32_f16(vget_high_f16(v)), vroot));
    vst1q_f16(dst + j, vmulq_f16(loadUnalignedF16x8(gamma + j), vcombine_f16(lo, hi)));
  }
  for (; j < d2; ++j) {
    const __fp16 z = static_cast<__fp16>(static_cast<float>(row[j]) / root);
    dst[j] = static_cast<__fp16>(static_cast<float>(loadUnaligned(gamma + j)) * static_cast<float>(z));
  }
}

}  // namespace

int rms_norm_fp16(const __fp16* x, __fp16* out, const __fp16* gamma, int d0, int d1, int d2, int num_threads) {
  return rmsNormFrame(
      __FILE__, __func__, x, out, kEpsilon, d0, d1, d2, num_threads,
      [](const __fp16* row, int n) { return meanSquare(row, n); },
      [gamma](const __fp16* row, __fp16* dst, float root, int n) { normaliseRow(row, dst, gamma, root, n); });
}

}  // namespace nolkllm
