#include <arm_neon.h>

#include <algorithm>
#include <type_traits>

#include "inference/runtime/cpu/arm/llm_fp16/batch_matmul_fp16_kernels.h"

namespace nolkllm {

namespace {

constexpr int kRowBlock = 32;

// s + a * b rounded per term.
inline __fp16 addTerm(__fp16 s, __fp16 a, __fp16 b) {
  return static_cast<__fp16>(static_cast<float>(s) + static_cast<float>(a) * static_cast<float>(b));
}

inline float sumLanes(float16x4_t v) {
  const float32x4_t l = vcvt_f32_f16(v);
  return ((vgetq_lane_f32(l, 0) + vgetq_lane_f32(l, 1)) + vgetq_lane_f32(l, 2)) + vgetq_lane_f32(l, 3);
}

// RM rows of A times RN rows of B (row stride lda): fp16 lanes over 4*(K/4) terms, summed and rounded,
// then the remaining terms one by one.
template <int RM, int RN>
inline void tileNT(const __fp16* A, const __fp16* B, int lda, int K, __fp16 out[RM][RN]) {
  float16x4_t acc[RM][RN];
  for (int i = 0; i < RM; ++i) {
    for (int j = 0; j < RN; ++j) acc[i][j] = vdup_n_f16(0);
  }
  const int k4 = K > 0 ? K / 4 * 4 : 0;
  for (int k = 0; k < k4; k += 4) {
    float16x4_t a[RM], b[RN];
    for (int i = 0; i < RM; ++i) a[i] = vld1_f16(A + static_cast<long>(i) * lda + k);
    for (int j = 0; j < RN; ++j) b[j] = vld1_f16(B + static_cast<long>(j) * lda + k);
    for (int i = 0; i < RM; ++i) {
      for (int j = 0; j < RN; ++j) acc[i][j] = vfma_f16(acc[i][j], a[i], b[j]);
    }
  }
  for (int i = 0; i < RM; ++i) {
    for (int j = 0; j < RN; ++j) {
      __fp16 s = static_cast<__fp16>(sumLanes(acc[i][j]));
      for (int k = k4; k < K; ++k) s = addTerm(s, A[static_cast<long>(i) * lda + k], B[static_cast<long>(j) * lda + k]);
      out[i][j] = s;
    }
  }
}

template <class Store>
void blockedNT(const __fp16* A, int M, const __fp16* B, int N, int lda, int K, Store store) {
  const int m4 = M / 4 * 4, n4 = N / 4 * 4;
  auto run = [&](auto rm, auto rn, int i0, int j0) {
    constexpr int RM = decltype(rm)::value, RN = decltype(rn)::value;
    __fp16 out[RM][RN];
    tileNT<RM, RN>(A + static_cast<long>(i0) * lda, B + static_cast<long>(j0) * lda, lda, K, out);
    for (int i = 0; i < RM; ++i) {
      for (int j = 0; j < RN; ++j) store(i0 + i, j0 + j, out[i][j]);
    }
  };
  using One = std::integral_constant<int, 1>;
  using Four = std::integral_constant<int, 4>;
  for (int i = 0; i < m4; i += 4) {
    for (int j = 0; j < n4; j += 4) run(Four(), Four(), i, j);
    for (int j = n4; j < N; ++j) run(Four(), One(), i, j);
  }
  for (int i = m4; i < M; ++i) {
    for (int j = 0; j < n4; j += 4) run(One(), Four(), i, j);
    for (int j = n4; j < N; ++j) run(One(), One(), i, j);
  }
}

inline int causalBound(int S, int L, int end) { return std::max(0, std::min(L, L - S + end)); }

}  // namespace

void matmulNTScaledFp16(const __fp16* A, int M, int K, const __fp16* B, int N, __fp16* Y, int ldc, __fp16 scale) {
  blockedNT(A, M, B, N, std::max(K, 0), K, [&](int i, int j, __fp16 s) {
    Y[static_cast<long>(i) * ldc + j] = static_cast<__fp16>(static_cast<float>(s) * static_cast<float>(scale));
  });
}

void matmulNTFp16(const __fp16* A, int M, int lda, const __fp16* B, int N, __fp16* Y, int K) {
  blockedNT(A, M, B, N, lda, K, [&](int i, int j, __fp16 s) { Y[static_cast<long>(i) * N + j] = s; });
}

void attentionScoresMultiRowFp16(const __fp16* queries, const __fp16* keys, int H, int S, int L, int D,
                                 float scale, __fp16* Y, int threads) {
  const __fp16 scale16 = static_cast<__fp16>(scale);
  const int nb = S / kRowBlock, r = S % kRowBlock;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const __fp16* qh = queries + static_cast<long>(h) * S * D;
    const __fp16* kh = keys + static_cast<long>(h) * L * D;
    __fp16* yh = Y + static_cast<long>(h) * S * L;
    for (int j = 0; j < nb; ++j) {
      matmulNTScaledFp16(qh + static_cast<long>(kRowBlock) * j * D, kRowBlock, D, kh,
                         causalBound(S, L, kRowBlock * (j + 1)), yh + static_cast<long>(kRowBlock) * j * L, L, scale16);
    }
    matmulNTScaledFp16(qh + static_cast<long>(kRowBlock) * nb * D, r, D, kh, L,
                       yh + static_cast<long>(kRowBlock) * nb * L, L, scale16);
  }
}

void attentionValuesMultiRowFp16(const __fp16* P, const __fp16* values_t, int H, int S, int L, int D, __fp16* O,
                                 int threads) {
  const int nb = S / kRowBlock, r = S % kRowBlock;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const __fp16* ph = P + static_cast<long>(h) * S * L;
    const __fp16* vh = values_t + static_cast<long>(h) * D * L;
    __fp16* oh = O + static_cast<long>(h) * S * D;
    for (int u = 0; u < nb; ++u) {
      matmulNTFp16(ph + static_cast<long>(kRowBlock) * u * L, kRowBlock, L, vh, D,
                   oh + static_cast<long>(kRowBlock) * u * D, causalBound(S, L, kRowBlock * (u + 1)));
    }
    matmulNTFp16(ph + static_cast<long>(kRowBlock) * nb * L, r, L, vh, D, oh + static_cast<long>(kRowBlock) * nb * D, L);
  }
}

void transposeValueCacheFp16(const __fp16* values, int L, int HD, __fp16* dst) {
  for (long i = 0; i < HD; ++i) {
    for (long p = 0; p < L; ++p) dst[i * L + p] = values[p * HD + i];
  }
}

void attentionScoresSingleRowFp16(const __fp16* q, const __fp16* keys, int cache_stride, int H, int L, int D,
                                  float scale, __fp16* Y, int threads) {
  const __fp16 scale16 = static_cast<__fp16>(scale);
  const int d32 = D / 32 * 32;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const __fp16* qh = q + static_cast<long>(h) * D;
    for (int p = 0; p < L; ++p) {
      const __fp16* k = keys + static_cast<long>(p) * cache_stride + static_cast<long>(h) * D;
      float16x8_t acc[4];
      for (float16x8_t& a : acc) a = vdupq_n_f16(0);
      for (int d = 0; d < d32; d += 32) {
        for (int i = 0; i < 4; ++i) acc[i] = vfmaq_f16(acc[i], vld1q_f16(qh + d + 8 * i), vld1q_f16(k + d + 8 * i));
      }
      const float16x8_t a = vaddq_f16(vaddq_f16(vaddq_f16(acc[0], acc[1]), acc[2]), acc[3]);
      const float s = sumLanes(vget_low_f16(a)) + sumLanes(vget_high_f16(a));
      __fp16 dot = static_cast<__fp16>(s);
      for (int d = d32; d < D; ++d) dot = addTerm(dot, qh[d], k[d]);
      Y[static_cast<long>(h) * L + p] = static_cast<__fp16>(static_cast<float>(dot) * static_cast<float>(scale16));
    }
  }
}

void attentionValuesSingleRowFp16(const __fp16* P, const __fp16* values, int cache_stride, int H, int L, int D,
                                  __fp16* Y, int threads) {
  const int d32 = D / 32 * 32;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const __fp16* ph = P + static_cast<long>(h) * L;
    const __fp16* vh = values + static_cast<long>(h) * D;
    __fp16* yh = Y + static_cast<long>(h) * D;
    for (int j = 0; j < d32; j += 32) {
      float16x8_t acc[4];
      for (float16x8_t& a : acc) a = vdupq_n_f16(0);
      for (int p = 0; p < L; ++p) {
        const __fp16* v = vh + static_cast<long>(p) * cache_stride + j;
        for (int i = 0; i < 4; ++i) acc[i] = vfmaq_n_f16(acc[i], vld1q_f16(v + 8 * i), ph[p]);
      }
      for (int i = 0; i < 4; ++i) vst1q_f16(yh + j + 8 * i, acc[i]);
    }
    // Head sizes that are not a multiple of 32: the last values with the same fused steps, one at a time.
    for (int d = d32; d < D; ++d) {
      float16_t acc = 0;
      for (int p = 0; p < L; ++p) acc = vfmah_f16(acc, ph[p], vh[static_cast<long>(p) * cache_stride + d]);
      yh[d] = acc;
    }
  }
}

void batchMatmulFp16(const __fp16* A, const __fp16* B, int batch, int M, int K, int P, __fp16* Y) {
  for (long n = 0; n < batch; ++n) {
    for (long m = 0; m < M; ++m) {
      const __fp16* a = A + (n * M + m) * K;
      for (long p = 0; p < P; ++p) {
        __fp16 s = 0;
        for (long k = 0; k < K; ++k) s = addTerm(s, a[k], B[(n * K + k) * P + p]);
        Y[(n * M + m) * P + p] = s;
      }
    }
  }
}

void batchMatmulTransposedFp16(const __fp16* A, const __fp16* B, int batch, int M, int K, int P, __fp16* Y) {
  for (long n = 0; n < batch; ++n) {
    for (long m = 0; m < M; ++m) {
      const __fp16* a = A + (n * M + m) * K;
      for (long p = 0; p < P; ++p) {
        const __fp16* b = B + (n * P + p) * K;
        __fp16 s = 0;
        for (long k = 0; k < K; ++k) s = addTerm(s, a[k], b[k]);
        Y[(n * M + m) * P + p] = s;
      }
    }
  }
}

}  // namespace nolkllm
