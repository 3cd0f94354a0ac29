/*
 * Gives the shared batched-matmul forward its fp32 kernels and runs it, logging the timings for
 * operator index 0.
 */
#include "inference/runtime/cpu/arm/llm_fp32/batch_matmul_fp32_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/batchmatmul_llm_cpu_frame.h"

namespace nolkllm {

namespace {

struct Fp32Kernels {
  static constexpr auto scoresSingleRow = attentionScoresSingleRowFp32;
  static constexpr auto scoresMultiRow = attentionScoresMultiRowFp32;
  static constexpr auto valuesSingleRow = attentionValuesSingleRowFp32;
  static constexpr auto valuesMultiRow = attentionValuesMultiRowFp32;
  // Turns the value cache [L, H*D] into the panels [H*D, L] that the multi-row values path reads.
  static void transposeValues(const float* values, int L, int HD, float* dst) { transposeRows(values, dst, L, HD); }
  static constexpr auto product = batchMatmulFp32;
  static constexpr auto productTransposed = batchMatmulTransposedFp32;
};

}  // namespace

int BatchMatMulLLMCPUFP32::forward() {
  NOLK_LOGD("BatchMatMulLLMCPUFP32::forward\n");
  ForwardTimes times;
  const int status = forwardProduct<float, Fp32Kernels>(__FILE__, "BatchMatMulLLMCPUFP32", &times);
  // Only a forward that reached its computation sets computed, so early returns and failures log
  // nothing.
  if (times.computed && llm_op_index_ == 0) {
    NOLK_LOGW_F("forward", "BatchMatMulLLMCPUFP32 cost time : %d us\n", times.total_us);
    NOLK_LOGW_F("forward", "BatchMatMulLLMCPUFP32 transpose3d cost time : %d us\n", times.transpose_us);
  }
  return status;
}

}  // namespace nolkllm
