#include <arm_neon.h>

#include <algorithm>
#include <type_traits>

#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_fp32_kernels.h"

namespace nolkllm {

namespace {

constexpr int kRowBlock = 32;

// Dot products of RM rows of A with RN rows of B (row strides lda): the first 4*(K/4) terms in four lanes
// (lane l takes the terms with k % 4 == l), then the remaining terms one by one in order.
template <int RM, int RN>
inline void tileNT(const float* A, const float* B, int lda, int K, float out[RM][RN]) {
  float32x4_t acc[RM][RN];
  for (int i = 0; i < RM; ++i) {
    for (int j = 0; j < RN; ++j) acc[i][j] = vdupq_n_f32(0.f);
  }
  const int k4 = K > 0 ? K / 4 * 4 : 0;
  for (int k = 0; k < k4; k += 4) {
    float32x4_t a[RM], b[RN];
    for (int i = 0; i < RM; ++i) a[i] = vld1q_f32(A + static_cast<long>(i) * lda + k);
    for (int j = 0; j < RN; ++j) b[j] = vld1q_f32(B + static_cast<long>(j) * lda + k);
    for (int i = 0; i < RM; ++i) {
      for (int j = 0; j < RN; ++j) acc[i][j] = vfmaq_f32(acc[i][j], a[i], b[j]);
    }
  }
  for (int i = 0; i < RM; ++i) {
    for (int j = 0; j < RN; ++j) {
      float s = vaddvq_f32(acc[i][j]);
      for (int k = k4; k < K; ++k) s += A[static_cast<long>(i) * lda + k] * B[static_cast<long>(j) * lda + k];
      out[i][j] = s;
    }
  }
}

// Every (i, j) of an M x N product in 4x4 blocks with their row and column edges; store(i, j, sum).
template <class Store>
void blockedNT(const float* A, int M, const float* B, int N, int lda, int K, Store store) {
  const int m4 = M / 4 * 4, n4 = N / 4 * 4;
  auto run = [&](auto rm, auto rn, int i0, int j0) {
    constexpr int RM = decltype(rm)::value, RN = decltype(rn)::value;
    float out[RM][RN];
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

// Columns (or positions) a full row block ending at row `end` needs: up to that row's sequence position.
inline int causalBound(int S, int L, int end) { return std::max(0, std::min(L, L - S + end)); }

}  // namespace

void matmulNTScaled(const float* A, int M, int K, const float* B, int N, float* Y, int ldc, float scale) {
  blockedNT(A, M, B, N, std::max(K, 0), K, [&](int i, int j, float s) { Y[static_cast<long>(i) * ldc + j] = s * scale; });
}

void matmulNT(const float* A, int M, int lda, const float* B, int N, float* Y, int K) {
  blockedNT(A, M, B, N, lda, K, [&](int i, int j, float s) { Y[static_cast<long>(i) * N + j] = s; });
}

void attentionScoresMultiRowFp32(const float* queries, const float* keys, int H, int S, int L, int D,
                                 float scale, float* Y, int threads) {
  const int nb = S / kRowBlock, r = S % kRowBlock;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const float* qh = queries + static_cast<long>(h) * S * D;
    const float* kh = keys + static_cast<long>(h) * L * D;
    float* yh = Y + static_cast<long>(h) * S * L;
    for (int j = 0; j < nb; ++j) {
      matmulNTScaled(qh + static_cast<long>(kRowBlock) * j * D, kRowBlock, D, kh,
                     causalBound(S, L, kRowBlock * (j + 1)), yh + static_cast<long>(kRowBlock) * j * L, L, scale);
    }
    matmulNTScaled(qh + static_cast<long>(kRowBlock) * nb * D, r, D, kh, L,
                   yh + static_cast<long>(kRowBlock) * nb * L, L, scale);
  }
}

void attentionValuesMultiRowFp32(const float* P, const float* values_t, int H, int S, int L, int D, float* O,
                                 int threads) {
  const int nb = S / kRowBlock, r = S % kRowBlock;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const float* ph = P + static_cast<long>(h) * S * L;
    const float* vh = values_t + static_cast<long>(h) * D * L;
    float* oh = O + static_cast<long>(h) * S * D;
    for (int u = 0; u < nb; ++u) {
      matmulNT(ph + static_cast<long>(kRowBlock) * u * L, kRowBlock, L, vh, D,
               oh + static_cast<long>(kRowBlock) * u * D, causalBound(S, L, kRowBlock * (u + 1)));
    }
    matmulNT(ph + static_cast<long>(kRowBlock) * nb * L, r, L, vh, D, oh + static_cast<long>(kRowBlock) * nb * D, L);
  }
}

namespace {

// Sum of a 16-value step and the D % 16 tail of q . k, the tail added term by term.
inline float finishDot(float32x4_t acc, const float* q, const float* k, int d16, int D) {
  float s = vaddvq_f32(acc);
  for (int d = d16; d < D; ++d) s += q[d] * k[d];
  return s;
}

// One head's query against positions p0..p0+NP-1 of the key cache.
template <int NP>
inline void headScores(const float* q, const float* keys, int cache_stride, int p0, int D, float scale,
                       float* y) {
  float32x4_t acc[NP][2];
  const float* k[NP];
  for (int i = 0; i < NP; ++i) {
    acc[i][0] = acc[i][1] = vdupq_n_f32(0.f);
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
  for (int i = 0; i < NP; ++i) y[p0 + i] = finishDot(vaddq_f32(acc[i][0], acc[i][1]), q, k[i], d16, D) * scale;
}

}  // namespace

void attentionScoresSingleRowFp32(const float* q, const float* keys, int cache_stride, int H, int L, int D,
                                  float scale, float* Y, int threads) {
  const int groups = (H + 3) / 4;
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
  constexpr int kSlice = 32;
  const int d32 = D / kSlice * kSlice;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const float* ph = P + static_cast<long>(h) * L;
    const float* vh = values + static_cast<long>(h) * D;
    float* yh = Y + static_cast<long>(h) * D;
    for (int j = 0; j < d32; j += kSlice) {
      float32x4_t acc[kSlice / 4];
      for (float32x4_t& a : acc) a = vdupq_n_f32(0.f);
      for (int p = 0; p < L; ++p) {
        const float* v = vh + static_cast<long>(p) * cache_stride + j;
        for (int i = 0; i < kSlice / 4; ++i) acc[i] = vaddq_f32(acc[i], vmulq_n_f32(vld1q_f32(v + 4 * i), ph[p]));
      }
      for (int i = 0; i < kSlice / 4; ++i) vst1q_f32(yh + j + 4 * i, acc[i]);
    }
    // Head sizes that are not a multiple of 32: the last values with the same arithmetic, one at a time.
    for (int d = d32; d < D; ++d) {
      float acc = 0.f;
      for (int p = 0; p < L; ++p) acc += ph[p] * vh[static_cast<long>(p) * cache_stride + d];
      yh[d] = acc;
    }
  }
}

void batchMatmulFp32(const float* A, const float* B, int batch, int M, int K, int P, float* Y) {
  for (long n = 0; n < batch; ++n) {
    for (long m = 0; m < M; ++m) {
      const float* a = A + (n * M + m) * K;
      for (long p = 0; p < P; ++p) {
        float s = 0.f;
        for (long k = 0; k < K; ++k) s += a[k] * B[(n * K + k) * P + p];
        Y[(n * M + m) * P + p] = s;
      }
    }
  }
}

void batchMatmulTransposedFp32(const float* A, const float* B, int batch, int M, int K, int P, float* Y) {
  for (long n = 0; n < batch; ++n) {
    for (long m = 0; m < M; ++m) {
      const float* a = A + (n * M + m) * K;
      for (long p = 0; p < P; ++p) {
        const float* b = B + (n * P + p) * K;
        float s = 0.f;
        for (long k = 0; k < K; ++k) s += a[k] * b[k];
        Y[(n * M + m) * P + p] = s;
      }
    }
  }
}

}  // namespace nolkllm
