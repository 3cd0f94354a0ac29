/*
 * Element-wise fp16 add, multiply, scale and causal mask on NEON: each kernel handles a body of
 * whole 8-lane groups, then a scalar tail, and only the mask is parallel.
 */
#include "inference/runtime/cpu/arm/llm_fp16/eltwise_fp16.h"

#include <arm_fp16.h>
#include <arm_neon.h>

#include <algorithm>

namespace nolkllm {
namespace {

// Both overloads only retype __fp16 pointers to the float16_t type the NEON intrinsics take.
inline const float16_t* h(const __fp16* p) { return reinterpret_cast<const float16_t*>(p); }
inline float16_t* h(__fp16* p) { return reinterpret_cast<float16_t*>(p); }

}  // namespace

void addFp16(const __fp16* a, const __fp16* b, __fp16* y, int64_t n, bool relu) {
  // Rounds n down to a multiple of 8: n = 13 gives a body of 8 and a scalar tail of 5.
  const int64_t body = n & ~int64_t{7};
  const float16x8_t zero = vdupq_n_f16(0);
  for (int64_t i = 0; i < body; i += 8) {
    float16x8_t s = vaddq_f16(vld1q_f16(h(a + i)), vld1q_f16(h(b + i)));
    if (relu) s = vmaxq_f16(s, zero);
    vst1q_f16(h(y + i), s);
  }
  for (int64_t i = body; i < n; ++i) {
    float16_t s = vaddh_f16(h(a)[i], h(b)[i]);
    if (relu) s = vmaxh_f16(s, 0);
    h(y)[i] = s;
  }
}

void mulFp16(const __fp16* a, const __fp16* b, __fp16* y, int64_t n) {
  const int64_t body = n & ~int64_t{7};
  for (int64_t i = 0; i < body; i += 8) vst1q_f16(h(y + i), vmulq_f16(vld1q_f16(h(a + i)), vld1q_f16(h(b + i))));
  for (int64_t i = body; i < n; ++i) h(y)[i] = vmulh_f16(h(a)[i], h(b)[i]);
}

void scaleFp16(const __fp16* x, __fp16* y, int64_t n, float scale) {
  const int64_t body = n & ~int64_t{7};
  const float16_t s = static_cast<float16_t>(scale);
  for (int64_t i = 0; i < body; i += 8) vst1q_f16(h(y + i), vmulq_n_f16(vld1q_f16(h(x + i)), s));
  for (int64_t i = body; i < n; ++i) y[i] = static_cast<__fp16>(static_cast<float>(x[i]) * scale);
}

void maskFutureFp16(__fp16* y, int64_t blocks, int rows, int columns, int n_past, float value, int threads) {
  const int nthreads = threads > 0 ? threads : 1;
  const float16_t fill = static_cast<float16_t>(value);
  const float16x8_t v = vdupq_n_f16(fill);
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (int64_t b = 0; b < blocks; ++b) {
    for (int r = 0; r < rows; ++r) {
      float16_t* row = h(y) + (b * rows + r) * static_cast<int64_t>(columns);
      // First masked column: with r = 0 and n_past = 3, columns 0..3 stay and 4 onward take fill;
      // a negative start is clamped to 0.
      int c = static_cast<int>(std::max<int64_t>(0, int64_t{r} + n_past + 1));
      for (; c + 8 <= columns; c += 8) vst1q_f16(row + c, v);
      for (; c < columns; ++c) row[c] = fill;
    }
  }
}

}  // namespace nolkllm
