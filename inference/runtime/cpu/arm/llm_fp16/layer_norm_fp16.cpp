#include "inference/runtime/cpu/arm/llm_fp16/layer_norm_fp16.h"

#include <arm_neon.h>

#include <cmath>
#include <cstring>

#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

constexpr float kEpsilon = 1e-5f;

// Weights are read in place from the weights file and may be unaligned, so they are loaded as bytes.
float loadHalf(const __fp16* p) {
  __fp16 v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<float>(v);
}

float32x4_t loadHalves(const __fp16* p) {
  return vcvt_f32_f16(vreinterpret_f16_u8(vld1_u8(reinterpret_cast<const uint8_t*>(p))));
}

float rowMean(const __fp16* row, int d2) {
  float16x8_t lanes = vdupq_n_f16(0);
  int j = 0;
  for (; j + 8 <= d2; j += 8) lanes = vaddq_f16(lanes, vld1q_f16(row + j));
  if (j < d2) {
    __fp16 tail[8] = {};
    std::memcpy(tail, row + j, (d2 - j) * sizeof(__fp16));
    lanes = vaddq_f16(lanes, vld1q_f16(tail));
  }
  float l[8];
  vst1q_f32(l, vcvt_f32_f16(vget_low_f16(lanes)));
  vst1q_f32(l + 4, vcvt_f32_f16(vget_high_f16(lanes)));
  float total = (l[6] + l[7]) + ((l[4] + l[5]) + ((l[0] + l[1]) + (l[2] + l[3])));
  if (!std::isfinite(total)) {
    // An overflowing fp16 lane would make the mean, and so every output of the row, infinite or NaN.
    total = 0.0f;
    for (int k = 0; k < d2; ++k) total += static_cast<float>(row[k]);
  }
  return static_cast<float>(static_cast<__fp16>(total / static_cast<float>(d2)));
}

// Mean, variance and output of one row; the row's statistics are taken before any of its outputs is
// written (the output may be the input).
void normaliseRow(const __fp16* row, __fp16* dst, const __fp16* gamma, const __fp16* beta, int d2) {
  const float mean = rowMean(row, d2);
  float s = 0.0f;
  for (int j = 0; j < d2; ++j) {
    const float e = static_cast<float>(row[j]) - mean;
    s = static_cast<float>(static_cast<double>(s) + static_cast<double>(e) * static_cast<double>(e));
  }
  const float sd = std::sqrt(s / static_cast<float>(d2) + kEpsilon);
  const float32x4_t vmean = vdupq_n_f32(mean);
  const float32x4_t vsd = vdupq_n_f32(sd);
  int j = 0;
  for (; j + 4 <= d2; j += 4) {
    const float16x4_t z = vcvt_f16_f32(vdivq_f32(vsubq_f32(vcvt_f32_f16(vld1_f16(row + j)), vmean), vsd));
    const float32x4_t scaled = vmulq_f32(loadHalves(gamma + j), vcvt_f32_f16(z));
    vst1_f16(dst + j, vcvt_f16_f32(vaddq_f32(scaled, loadHalves(beta + j))));
  }
  for (; j < d2; ++j) {
    const __fp16 z = static_cast<__fp16>((static_cast<float>(row[j]) - mean) / sd);
    const float scaled = loadHalf(gamma + j) * static_cast<float>(z);
    dst[j] = static_cast<__fp16>(scaled + loadHalf(beta + j));
  }
}

}  // namespace

void layer_norm_fp16(const __fp16* x, __fp16* out, const __fp16* gamma, const __fp16* beta, int d0, int d1, int d2,
                     int num_threads) {
  NOLK_LOGD("input shape: [%d, %d, %d]", d0, d1, d2);
  const long rows = static_cast<long>(d0) * d1;
  if (rows <= 0 || d2 <= 0) return;
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long r = 0; r < rows; ++r) normaliseRow(x + r * d2, out + r * d2, gamma, beta, d2);
}

}  // namespace nolkllm
