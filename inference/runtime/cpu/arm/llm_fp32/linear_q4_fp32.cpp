#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_fp32_isa.h"

namespace nolkllm {

namespace {

// The dot-product unit is compiled with half-precision arithmetic too (it forms the combined scales in
// fp16), so it needs both.
bool useDotKernels() { return cpuHasDotProd() && cpuHasFp16Arith(); }

}  // namespace

void linearQ4Layout2Fp32(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                         const uint8_t* w, const __fp16* w_scales, const float* bias, float* out,
                         int threads) {
  if (useDotKernels()) {
    q4fp32::layout2Dot(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
  } else {
    q4fp32::layout2Neon(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
  }
}

void linearQ4Layout0Fp32(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                         const __fp16* w_scales, const float* bias, float* out, int threads) {
  if (useDotKernels()) {
    q4fp32::layout0Dot(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
  } else {
    q4fp32::layout0Neon(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
  }
}

void linearQ4Layout2RowsFp32(const float* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const float* bias, int8_t* q, __fp16* q_scales, float* out, int threads) {
  quantizeRowsInt8Fp32(x, 0, T, K, Int8BlockOrder::kNatural, q, q_scales, threads);
  const int t4 = T / 4 * 4;
  for (int t = 0; t < t4; t += 4) linearQ4Layout2Fp32(q, q_scales, t, 4, K, N, w, w_scales, bias, out, threads);
  if (t4 < T) linearQ4Layout2Fp32(q, q_scales, t4, T - t4, K, N, w, w_scales, bias, out, threads);
}

void linearQ4Layout0RowsFp32(const float* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const float* bias, int8_t* q, __fp16* q_scales, float* out, int threads) {
  if (T < 1) return;
  // Layout 0 computes only the last row, quantised on the calling thread.
  quantizeRowsInt8Fp32(x, T - 1, 1, K, Int8BlockOrder::kEvensThenOdds, q, q_scales, 1);
  linearQ4Layout0Fp32(q, q_scales, T - 1, K, N, w, w_scales, bias, out, threads);
}

}  // namespace nolkllm
