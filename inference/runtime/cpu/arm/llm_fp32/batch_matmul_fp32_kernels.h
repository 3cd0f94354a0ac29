// Arithmetic of the fp32 batched matmul (attention) operator.
//
// Shapes: S query rows of this step, H heads, D values per head, L cached positions including this step's
// (so row s sits at sequence position L - S + s). Head panels are contiguous: queries [H, S, D], keys
// [H, L, D], scores/probabilities [H, S, L], values transposed [H*D, L]. The caches of the single-row
// paths are read in place: position p of head h at cache + p*cache_stride + h*D.
#pragma once

namespace nolkllm {

// Y[i*ldc + j] = scale * sum_{k<K} A[i*K + k] * B[j*K + k] for i < M, j < N, in 4x4 register blocks.
void matmulNTScaled(const float* A, int M, int K, const float* B, int N, float* Y, int ldc, float scale);

// Y[i*N + j] = sum_{k<K} A[i*lda + k] * B[j*lda + k] for i < M, j < N; A and B share the row stride lda.
void matmulNT(const float* A, int M, int lda, const float* B, int N, float* Y, int K);

// Scores of S >= 2 rows: Y[h][s][p] = scale * q(h, s) . k(h, p). Rows go in blocks of 32; a full block
// computes only the columns up to its last row's position (the rest lie in the causal future and keep
// their contents), the last partial block computes all L columns. Parallel over heads.
void attentionScoresMultiRowFp32(const float* queries, const float* keys, int H, int S, int L, int D,
                                 float scale, float* Y, int threads);

// Scores of one row against the key cache: Y[h*L + p] = scale * q[h*D..] . key(p, h). Parallel over
// groups of four heads (the last group may be smaller).
void attentionScoresSingleRowFp32(const float* q, const float* keys, int cache_stride, int H, int L, int D,
                                  float scale, float* Y, int threads);

// Outputs of S >= 2 rows: O[h][s][d] = sum_p P[h][s][p] * values_t[h*D + d][p], with the same row blocks
// as the scores: a full block sums the positions up to its last row's position, the last block all L.
// Parallel over heads.
void attentionValuesMultiRowFp32(const float* P, const float* values_t, int H, int S, int L, int D, float* O,
                                 int threads);

// Output of one row from the value cache: Y[h*D + d] = sum_p P[h*L + p] * value(p, h)[d], positions in
// order, each product rounded before it is added. Parallel over heads.
void attentionValuesSingleRowFp32(const float* P, const float* values, int cache_stride, int H, int L, int D,
                                  float* Y, int threads);

// Generic batched products on the calling thread, for n < batch, m < M, p < P:
//   plain:      Y[n][m][p] = sum_k A[n][m][k] * B[n][k][p]   (A [batch, M, K], B [batch, K, P])
//   transposed: Y[n][m][p] = sum_k A[n][m][k] * B[n][p][k]   (B [batch, P, K])
// summed from 0 in order of k; K < 1 gives zeros.
void batchMatmulFp32(const float* A, const float* B, int batch, int M, int K, int P, float* Y);
void batchMatmulTransposedFp32(const float* A, const float* B, int batch, int M, int K, int P, float* Y);

}  // namespace nolkllm
