/*
 * Supplies the fp32 batched-matmul kernels. Most entry points hand the shared loops of
 * batch_matmul_frame.h the Fp32Lanes struct, which provides the NEON vectors and fp32 rounding.
 * The single-row score path has its own loop, over groups of four heads and blocks of four
 * positions read in place from the key cache.
 */
#include <arm_neon.h>

#include <algorithm>

#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_frame.h"

namespace nolkllm {

namespace {

// fp32 lanes (see batch_matmul_frame.h): sums and products rounded as fp32 arithmetic rounds them, no
// fused steps outside the 4-lane accumulators; the one-row values add each rounded product.
struct Fp32Lanes {
  using T = float;
  using Vec = float32x4_t;
  static Vec zero() { return vdupq_n_f32(0.f); }
  static Vec load(const float* p) { return vld1q_f32(p); }
  static Vec fma(Vec acc, Vec a, Vec b) { return vfmaq_f32(acc, a, b); }
  static float sum(Vec v) { return vaddvq_f32(v); }
  static float addTerm(float s, float a, float b) { return s + a * b; }
  static float scaled(float s, float scale) { return s * scale; }

  using Slice = float32x4_t;
  static constexpr int kSliceLanes = 4;
  static Slice zeroSlice() { return vdupq_n_f32(0.f); }
  static Slice loadSlice(const float* p) { return vld1q_f32(p); }
  // Multiplies and then adds as two rounded steps rather than one fused step, so each product is
  // rounded before it is added, as in the scalar step used for the tail values.
  static Slice madd(Slice acc, Slice v, float p) { return vaddq_f32(acc, vmulq_n_f32(v, p)); }
  static void storeSlice(float* p, Slice v) { vst1q_f32(p, v); }
  static float step(float acc, float p, float v) { return acc + p * v; }
};

// Sum of a 16-value step and the D % 16 tail of q . k, the tail added term by term.
inline float finishDot(float32x4_t acc, const float* q, const float* k, int d16, int D) {
  // The 16-wide loop leaves at most 15 terms; e.g. D = 70 gives d16 = 64, and terms 64..69 are
  // added after the lane sum.
  float s = vaddvq_f32(acc);
  for (int d = d16; d < D; ++d) s += q[d] * k[d];
  return s;
}

// One head's query against positions p0..p0+NP-1 of the key cache.
template <int NP>
inline void headScores(const float* q, const float* keys, int cache_stride, int p0, int D, float scale,
                       float* y) {
  // Each position gets two accumulators: the loads at d and d+8 go into the first, those at d+4
  // and d+12 into the second. The two are added only at the end, so every position's sum follows
  // the same order.
  float32x4_t acc[NP][2];
  const float* k[NP];
  for (int i = 0; i < NP; ++i) {
    acc[i][0] = acc[i][1] = vdupq_n_f32(0.f);
    // Position p of this head starts p*cache_stride elements into the cache; keys already points
    // at the head's offset h*D.
    k[i] = keys + static_cast<long>(p0 + i) * cache_stride;
  }
  const int d16 = D / 16 * 16;
  for (int d = 0; d < d16; d += 16) {
    const float32x4_t q0 = vld1q_f32(q + d), q1 = vld1q_f32(q + d + 4);
    const float32x4_t q2 = vld1q_f32(q + d + 8), q3 = vld1q_f32(q + d + 12);
    for (int i = 0; i < NP; ++i) {
      acc[i][0] = vfmaq_f32(acc[i][0], q0, vld1q_f32(k[i] + d));
      acc[i][1] = vfmaq_f32(acc[i][1], q1, vld1q_f32(k[i] + d + 4));
      acc[i][0] = vfmaq_f32(acc[i][0], q2, vld1q_f32(k[i] + d + 8));
      acc[i][1] = vfmaq_f32(acc[i][1], q3, vld1q_f32(k[i] + d + 12));
    }
  }
  // Scaled after the full dot product and written at column p0+i of this head's row of L scores.
  for (int i = 0; i < NP; ++i) y[p0 + i] = finishDot(vaddq_f32(acc[i][0], acc[i][1]), q, k[i], d16, D) * scale;
}

}  // namespace

// Each entry point only instantiates a shared frame loop with Fp32Lanes, so the arithmetic lives
// in Fp32Lanes or the frame.
void matmulNTScaled(const float* A, int M, int K, const float* B, int N, float* Y, int ldc, float scale) {
  productNTScaled<Fp32Lanes>(A, M, K, B, N, Y, ldc, scale);
}

void matmulNT(const float* A, int M, int lda, const float* B, int N, float* Y, int K) {
  productNT<Fp32Lanes>(A, M, lda, B, N, Y, K);
}

void attentionScoresMultiRowFp32(const float* queries, const float* keys, int H, int S, int L, int D, float scale,
                                 float* Y, int threads) {
  scoresMultiRow<Fp32Lanes>(queries, keys, H, S, L, D, scale, Y, threads);
}

void attentionValuesMultiRowFp32(const float* P, const float* values_t, int H, int S, int L, int D, float* O,
                                 int threads) {
  valuesMultiRow<Fp32Lanes>(P, values_t, H, S, L, D, O, threads);
}

void attentionScoresSingleRowFp32(const float* q, const float* keys, int cache_stride, int H, int L, int D,
                                  float scale, float* Y, int threads) {
  // Heads go in groups of four, one group per iteration of the parallel loop; H = 10 gives 3
  // groups, the last with heads 8 and 9.
  const int groups = (H + 3) / 4;
  // Positions go in blocks of four, then one at a time: L = 10 gives l4 = 8, so positions 8 and 9
  // use headScores<1>.
  const int l4 = L / 4 * 4;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int g = 0; g < groups; ++g) {
    const int h_end = std::min(H, 4 * g + 4);
    for (int p = 0; p < l4; p += 4) {
      for (int h = 4 * g; h < h_end; ++h) {
        headScores<4>(q + static_cast<long>(h) * D, keys + static_cast<long>(h) * D, cache_stride, p, D, scale,
                      Y + static_cast<long>(h) * L);
      }
    }
    for (int p = l4; p < L; ++p) {
      for (int h = 4 * g; h < h_end; ++h) {
        headScores<1>(q + static_cast<long>(h) * D, keys + static_cast<long>(h) * D, cache_stride, p, D, scale,
                      Y + static_cast<long>(h) * L);
      }
    }
  }
}

void attentionValuesSingleRowFp32(const float* P, const float* values, int cache_stride, int H, int L, int D,
                                  float* Y, int threads) {
  valuesSingleRow<Fp32Lanes>(P, values, cache_stride, H, L, D, Y, threads);
}

void batchMatmulFp32(const float* A, const float* B, int batch, int M, int K, int P, float* Y) {
  batchProductPlain<Fp32Lanes>(A, B, batch, M, K, P, Y);
}

void batchMatmulTransposedFp32(const float* A, const float* B, int batch, int M, int K, int P, float* Y) {
  batchProductTransposed<Fp32Lanes>(A, B, batch, M, K, P, Y);
}

}  // namespace nolkllm
