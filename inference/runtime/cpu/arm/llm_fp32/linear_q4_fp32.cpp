/*
 * Entry points of the 4-bit fp32 linear kernels. Each call picks the dot-product kernels when the
 * core reports both dot-product and half-precision arithmetic, and the plain NEON kernels
 * otherwise, which the header says compute the same bits. The Rows functions pass x, the scratch q
 * and q_scales and quantizeRowsInt8Fp32 to the row frames, along with a callback that runs one
 * kernel call per tile or row.
 */
#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_isa.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_rows_frame.h"

namespace nolkllm {

namespace {

// The dot-product unit is compiled with half-precision arithmetic too (it forms the combined scales in
// fp16), so it needs both.
bool useDotKernels() { return cpuHasDotProd() && cpuHasFp16Arith(); }

}  // namespace

void linearQ4Layout2Fp32(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                         const uint8_t* w, const __fp16* w_scales, const float* bias, float* out,
                         int threads) {
  (useDotKernels() ? q4fp32::layout2Dot : q4fp32::layout2Neon)(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out,
                                                               threads);
}

void linearQ4Layout0Fp32(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                         const __fp16* w_scales, const float* bias, float* out, int threads) {
  (useDotKernels() ? q4fp32::layout0Dot : q4fp32::layout0Neon)(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

void linearQ4Layout2RowsFp32(const float* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const float* bias, int8_t* q, __fp16* q_scales, float* out, int threads) {
  // The callback receives a first row and a row count, 1 or 4 per the header's kernel contract. It
  // reads the rows that the frame has already quantised into q and q_scales.
  layout2RowsFrame(x, T, K, q, q_scales, threads, quantizeRowsInt8Fp32, [&](int t0, int tokens) {
    linearQ4Layout2Fp32(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
  });
}

void linearQ4Layout0RowsFp32(const float* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const float* bias, int8_t* q, __fp16* q_scales, float* out, int threads) {
  // This callback receives a single row index; per the header, only the last row T-1 is quantised
  // and computed here.
  layout0RowsFrame(x, T, K, q, q_scales, quantizeRowsInt8Fp32,
                   [&](int t) { linearQ4Layout0Fp32(q, q_scales, t, K, N, w, w_scales, bias, out, threads); });
}

}  // namespace nolkllm
