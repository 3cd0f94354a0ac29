// Arithmetic of the fp16 batched matmul (attention) operator: the fp32 kernels' plan
// (llm_fp32/batch_matmul_fp32_kernels.h: shapes, panels, 32-row blocks bounded by the rows' positions)
// on half-precision data. Call only when cpuHasFp16Arith() is true. Rounding is to nearest, ties to even.
//
// "Rounded per term": after each term the running value is held in fp16; the stored sum and both
// factors are widened to fp32, the product and the sum formed in fp32 and the result rounded to fp16.
#pragma once

namespace nolkllm {

// Y[i*ldc + j] = scale * sum_{k<K} A[i*K + k] * B[j*K + k]. 4x4 blocks of 4-lane fp16 accumulators
// (lane l: terms with k % 4 == l, fp16 fused multiply-add); lanes summed in fp32 as ((l0 + l1) + l2) + l3
// and rounded to fp16; the K % 4 remaining terms then added rounded per term; finally times scale in fp16.
void matmulNTScaledFp16(const __fp16* A, int M, int K, const __fp16* B, int N, __fp16* Y, int ldc, __fp16 scale);

// Y[i*N + j] = sum_{k<K} A[i*lda + k] * B[j*lda + k], the same way without the scale.
void matmulNTFp16(const __fp16* A, int M, int lda, const __fp16* B, int N, __fp16* Y, int K);

// Multi-row scores and values on head panels, as the fp32 kernels of the same names. `scale` is rounded
// to fp16 before use.
void attentionScoresMultiRowFp16(const __fp16* queries, const __fp16* keys, int H, int S, int L, int D,
                                 float scale, __fp16* Y, int threads);
void attentionValuesMultiRowFp16(const __fp16* P, const __fp16* values_t, int H, int S, int L, int D, __fp16* O,
                                 int threads);

// Value cache [L, HD] to the panels [HD, L] of the multi-row values: dst[i*L + p] = values[p*HD + i].
void transposeValueCacheFp16(const __fp16* values, int L, int HD, __fp16* dst);

// Scores of one row against the key cache, parallel over single heads: per position, D in steps of 32
// with four 8-lane fp16 accumulators (fused multiply-add), added lane-wise in fp16 as ((a0 + a1) + a2) + a3;
// lanes widened and summed as ((l0 + l1) + l2) + l3 and ((l4 + l5) + l6) + l7, then the two; rounded to
// fp16; the D % 32 remaining terms added rounded per term; times fp16(scale) in fp16.
void attentionScoresSingleRowFp16(const __fp16* q, const __fp16* keys, int cache_stride, int H, int L, int D,
                                  float scale, __fp16* Y, int threads);

// Output of one row from the value cache: per value, an fp16 accumulator takes
// fma(P[h*L + p], value(p, h)[d]) for the positions in order. Parallel over heads.
void attentionValuesSingleRowFp16(const __fp16* P, const __fp16* values, int cache_stride, int H, int L, int D,
                                  __fp16* Y, int threads);

// Generic batched products (shapes as batchMatmulFp32 / batchMatmulTransposedFp32), each output starting
// from 0 and adding its K terms in order, rounded per term. Calling thread only.
void batchMatmulFp16(const __fp16* A, const __fp16* B, int batch, int M, int K, int P, __fp16* Y);
void batchMatmulTransposedFp16(const __fp16* A, const __fp16* B, int batch, int M, int K, int P, __fp16* Y);

}  // namespace nolkllm
