/*
 * Adapts the generic products of batch_matmul_frame.h to fp16 NEON through the Fp16Lanes traits:
 * every public kernel here instantiates a frame template with them, except single-row scores,
 * written out directly, and the value-cache transpose. Two accumulation styles meet in Fp16Lanes:
 * 4-lane vectors reduced across their lanes for dot products, and 8-lane slices that take one
 * broadcast scalar per step for weighted sums of value rows. Rounding follows the kernels header:
 * fused fp16 inside the lanes, with widening to fp32 at each reduction.
 */
#include <arm_neon.h>

#include "inference/runtime/cpu/arm/llm_fp16/batch_matmul_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_frame.h"

namespace nolkllm {

namespace {

// Widens the four halves and adds them left to right in fp32; the fixed order keeps results the
// same from run to run.
inline float sumLanes(float16x4_t v) {
  const float32x4_t l = vcvt_f32_f16(v);
  return ((vgetq_lane_f32(l, 0) + vgetq_lane_f32(l, 1)) + vgetq_lane_f32(l, 2)) + vgetq_lane_f32(l, 3);
}

// fp16 lanes (see batch_matmul_frame.h): fused fp16 multiply-adds in the lanes, their sum formed in fp32
// and rounded to fp16, terms and scales rounded per term; the one-row values fused in fp16 throughout.
struct Fp16Lanes {
  using T = __fp16;
  using Vec = float16x4_t;
  // Dot-product side: one 4-lane fp16 accumulator, updated by fused multiply-add and reduced by
  // sum.
  static Vec zero() { return vdup_n_f16(0); }
  static Vec load(const __fp16* p) { return vld1_f16(p); }
  static Vec fma(Vec acc, Vec a, Vec b) { return vfma_f16(acc, a, b); }
  static __fp16 sum(Vec v) { return static_cast<__fp16>(sumLanes(v)); }
  // s + a * b rounded per term.
  static __fp16 addTerm(__fp16 s, __fp16 a, __fp16 b) {
    return static_cast<__fp16>(static_cast<float>(s) + static_cast<float>(a) * static_cast<float>(b));
  }
  // Both factors are widened, so only the final product is rounded to fp16.
  static __fp16 scaled(__fp16 s, __fp16 scale) {
    return static_cast<__fp16>(static_cast<float>(s) * static_cast<float>(scale));
  }

  using Slice = float16x8_t;
  // Weighted-sum side: an 8-lane slice of an output row gains p times a slice of a value row.
  static constexpr int kSliceLanes = 8;
  static Slice zeroSlice() { return vdupq_n_f16(0); }
  static Slice loadSlice(const __fp16* p) { return vld1q_f16(p); }
  static Slice madd(Slice acc, Slice v, __fp16 p) { return vfmaq_n_f16(acc, v, p); }
  static void storeSlice(__fp16* p, Slice v) { vst1q_f16(p, v); }
  // Scalar form of madd for the elements that do not fill a whole slice, fused in fp16.
  static __fp16 step(__fp16 acc, __fp16 p, __fp16 v) { return vfmah_f16(acc, p, v); }
};

}  // namespace

void matmulNTScaledFp16(const __fp16* A, int M, int K, const __fp16* B, int N, __fp16* Y, int ldc, __fp16 scale) {
  productNTScaled<Fp16Lanes>(A, M, K, B, N, Y, ldc, scale);
}

void matmulNTFp16(const __fp16* A, int M, int lda, const __fp16* B, int N, __fp16* Y, int K) {
  productNT<Fp16Lanes>(A, M, lda, B, N, Y, K);
}

void attentionScoresMultiRowFp16(const __fp16* queries, const __fp16* keys, int H, int S, int L, int D,
                                 float scale, __fp16* Y, int threads) {
  scoresMultiRow<Fp16Lanes>(queries, keys, H, S, L, D, static_cast<__fp16>(scale), Y, threads);
}

void attentionValuesMultiRowFp16(const __fp16* P, const __fp16* values_t, int H, int S, int L, int D, __fp16* O,
                                 int threads) {
  valuesMultiRow<Fp16Lanes>(P, values_t, H, S, L, D, O, threads);
}

void transposeValueCacheFp16(const __fp16* values, int L, int HD, __fp16* dst) {
  // Example: L = 3, HD = 2 puts values[0], values[2], values[4] (element 0 of each position) into
  // dst[0..2] and element 1 into dst[3..5].
  for (long i = 0; i < HD; ++i) {
    for (long p = 0; p < L; ++p) dst[i * L + p] = values[p * HD + i];
  }
}

void attentionScoresSingleRowFp16(const __fp16* q, const __fp16* keys, int cache_stride, int H, int L, int D,
                                  float scale, __fp16* Y, int threads) {
  const __fp16 scale16 = static_cast<__fp16>(scale);
  // The largest multiple of 32 not above D: with D = 80, two 32-wide steps cover 64 and the 16
  // remaining terms go through addTerm.
  const int d32 = D / 32 * 32;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const __fp16* qh = q + static_cast<long>(h) * D;
    for (int p = 0; p < L; ++p) {
      // Position p of head h: rows of the key cache are cache_stride apart, and heads sit D apart
      // within a row.
      const __fp16* k = keys + static_cast<long>(p) * cache_stride + static_cast<long>(h) * D;
      float16x8_t acc[4];
      for (float16x8_t& a : acc) a = vdupq_n_f16(0);
      for (int d = 0; d < d32; d += 32) {
        for (int i = 0; i < 4; ++i) acc[i] = vfmaq_f16(acc[i], vld1q_f16(qh + d + 8 * i), vld1q_f16(k + d + 8 * i));
      }
      // The four accumulators are added in fp16 before widening, so the order is fixed as ((a0 +
      // a1) + a2) + a3.
      const float16x8_t a = vaddq_f16(vaddq_f16(vaddq_f16(acc[0], acc[1]), acc[2]), acc[3]);
      const float s = sumLanes(vget_low_f16(a)) + sumLanes(vget_high_f16(a));
      __fp16 dot = static_cast<__fp16>(s);
      // The vector part is rounded to fp16 before the tail is added, so the tail follows the
      // per-term rule.
      for (int d = d32; d < D; ++d) dot = Fp16Lanes::addTerm(dot, qh[d], k[d]);
      // Scores are laid out [H, L]; each head's row is written only by the thread that owns that
      // head.
      Y[static_cast<long>(h) * L + p] = static_cast<__fp16>(static_cast<float>(dot) * static_cast<float>(scale16));
    }
  }
}

void attentionValuesSingleRowFp16(const __fp16* P, const __fp16* values, int cache_stride, int H, int L, int D,
                                  __fp16* Y, int threads) {
  valuesSingleRow<Fp16Lanes>(P, values, cache_stride, H, L, D, Y, threads);
}

void batchMatmulFp16(const __fp16* A, const __fp16* B, int batch, int M, int K, int P, __fp16* Y) {
  batchProductPlain<Fp16Lanes>(A, B, batch, M, K, P, Y);
}

void batchMatmulTransposedFp16(const __fp16* A, const __fp16* B, int batch, int M, int K, int P, __fp16* Y) {
  batchProductTransposed<Fp16Lanes>(A, B, batch, M, K, P, Y);
}

}  // namespace nolkllm
