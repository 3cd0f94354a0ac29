/*
 * Applies rotary position embedding to fp32 [P, H, D] data. ropeFp32 picks each position's cos and
 * sin rows by the absolute index n_past + i and rotates every head through rotateHead. rotateHead
 * pairs element k with element k + D/2, four pairs per NEON step and the rest one at a time.
 * Positions are split across threads, and all heads of one position share the same table rows.
 */
#include "inference/runtime/cpu/arm/llm_fp32/rope_fp32.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstdint>

#include "base/utils/unaligned.h"

namespace nolkllm {

namespace {

// Four pairs: y[k] = c x[k] - s x[k + half], y[k + half] = c x[k + half] + s x[k].
inline void rotate4(const float* x, float* y, const float* c, const float* s, int half) {
  const float32x4_t cv = loadUnalignedF32x4(c), sv = loadUnalignedF32x4(s);
  const float32x4_t a = vld1q_f32(x), b = vld1q_f32(x + half);
  // a and b are both loaded before either store, so y may alias x here as well.
  vst1q_f32(y, vsubq_f32(vmulq_f32(cv, a), vmulq_f32(sv, b)));
  vst1q_f32(y + half, vaddq_f32(vmulq_f32(cv, b), vmulq_f32(sv, a)));
}

void rotateHead(const float* x, float* y, const float* c, const float* s, int D) {
  const int half = D / 2;
  int k = 0;
  for (; k + 4 <= half; k += 4) rotate4(x + k, y + k, c + k, s + k, half);
  for (; k < half; ++k) {
    const float ck = loadUnaligned(c + k), sk = loadUnaligned(s + k);
    // Both read before either is written: y may be x.
    const float a = x[k], b = x[k + half];
    y[k] = ck * a - sk * b;
    y[k + half] = ck * b + sk * a;
  }
  // For D = 7, half = 3 covers elements 0..5, so element 6 is copied unchanged.
  if (D % 2 != 0) y[D - 1] = x[D - 1];
}

}  // namespace

void ropeFp32(const float* x, float* y, const float* cos_table, const float* sin_table, int n_past, int P, int H,
              int D, int threads) {
  // At least one thread is used, and never more threads than positions.
  const int n = std::max(1, std::min(P, threads));
#pragma omp parallel for num_threads(n) schedule(static)
  for (int i = 0; i < P; ++i) {
    const float* c = cos_table + static_cast<size_t>(n_past + i) * D;
    const float* s = sin_table + static_cast<size_t>(n_past + i) * D;
    for (int j = 0; j < H; ++j) {
      const size_t offset = (static_cast<size_t>(i) * H + j) * D;
      rotateHead(x + offset, y + offset, c, s, D);
    }
  }
}

}  // namespace nolkllm
