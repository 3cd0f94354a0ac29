/*
 * Applies rotary position embedding to fp16 rows. Each head of D values is split into halves a and
 * b, which are rotated by the cos and sin table row of its position; the arithmetic is in fp32 and
 * each output is rounded once to fp16. ropeFp16 spreads positions over threads and hands each head
 * to rotateHead. rotateHead handles four pairs per vector step and the rest one at a time.
 */
#include "inference/runtime/cpu/arm/llm_fp16/rope_fp16.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nolkllm {

namespace {

inline float widen(const __fp16* p) {
  __fp16 h;
  std::memcpy(&h, p, sizeof(h));  // table entries may be unaligned
  return static_cast<float>(h);
}

// Four table entries from any address, widened (byte loads carry no alignment requirement).
inline float32x4_t loadTable(const __fp16* p) {
  // Eight bytes are loaded as bytes and reinterpreted as four fp16 values, so the table address
  // needs no 2-byte alignment.
  return vcvt_f32_f16(vreinterpret_f16_u8(vld1_u8(reinterpret_cast<const uint8_t*>(p))));
}

void rotateHead(const __fp16* x, __fp16* y, const __fp16* c, const __fp16* s, int D) {
  const int half = D / 2;
  int k = 0;
  for (; k + 4 <= half; k += 4) {
    const float32x4_t cv = loadTable(c + k), sv = loadTable(s + k);
    const float32x4_t a = vcvt_f32_f16(vld1_f16(x + k)), b = vcvt_f32_f16(vld1_f16(x + k + half));
    // y[k] = c*a - s*b and y[k+half] = c*b + s*a. For D = 10, half = 5: the vector loop covers k =
    // 0..3 and the scalar loop covers k = 4.
    vst1_f16(y + k, vcvt_f16_f32(vsubq_f32(vmulq_f32(cv, a), vmulq_f32(sv, b))));
    vst1_f16(y + k + half, vcvt_f16_f32(vaddq_f32(vmulq_f32(cv, b), vmulq_f32(sv, a))));
  }
  for (; k < half; ++k) {
    const float ck = widen(c + k), sk = widen(s + k), a = widen(x + k), b = widen(x + k + half);
    y[k] = static_cast<__fp16>(ck * a - sk * b);
    y[k + half] = static_cast<__fp16>(ck * b + sk * a);
  }
  // With an odd D the last element has no partner and is copied unchanged. For D = 9, half = 4, so
  // y[8] = x[8].
  if (D % 2 != 0) y[D - 1] = x[D - 1];
}

}  // namespace

void ropeFp16(const __fp16* x, __fp16* y, const __fp16* cos_table, const __fp16* sin_table, int n_past, int P, int H,
              int D, int threads) {
  // Uses at least one thread even when P is 0, and never more threads than positions.
  const int n = std::max(1, std::min(P, threads));
#pragma omp parallel for num_threads(n) schedule(static)
  for (int i = 0; i < P; ++i) {
    // Position i reads table row n_past + i, where rows are D entries apart; only the first half
    // of each row is used.
    const __fp16* c = cos_table + static_cast<size_t>(n_past + i) * D;
    const __fp16* s = sin_table + static_cast<size_t>(n_past + i) * D;
    for (int j = 0; j < H; ++j) {
      const size_t offset = (static_cast<size_t>(i) * H + j) * D;
      rotateHead(x + offset, y + offset, c, s, D);
    }
  }
}

}  // namespace nolkllm
