/*
 * Forward of the fp16 batched matmul: forwardProduct from the fp32 frame does the work with the
 * kernels Fp16Kernels names and fills times. Only the first operator (llm_op_index_ 0) logs them,
 * and only when a product was actually computed.
 */
#include "inference/runtime/cpu/arm/llm_fp16/batch_matmul_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp32/batchmatmul_llm_cpu_frame.h"

namespace nolkllm {

namespace {

// Kernel table read by forwardProduct through these member names: each one points to an fp16
// kernel from batch_matmul_fp16.cpp.
struct Fp16Kernels {
  static constexpr auto scoresSingleRow = attentionScoresSingleRowFp16;
  static constexpr auto scoresMultiRow = attentionScoresMultiRowFp16;
  static constexpr auto valuesSingleRow = attentionValuesSingleRowFp16;
  static constexpr auto valuesMultiRow = attentionValuesMultiRowFp16;
  static constexpr auto transposeValues = transposeValueCacheFp16;
  static constexpr auto product = batchMatmulFp16;
  static constexpr auto productTransposed = batchMatmulTransposedFp16;
};

}  // namespace

int BatchMatMulLLMCPUFP16::forward() {
  NOLK_LOGD("BatchMatMulLLMCPUFP16::forward\n");
  ForwardTimes times;
  const int status = forwardProduct<__fp16, Fp16Kernels>(__FILE__, "BatchMatMulLLMCPUFP16", &times);
  if (times.computed && llm_op_index_ == 0) {
    NOLK_LOGD("BatchMatMulLLMCPUFP16 cost time : %d us\n", times.total_us);
    NOLK_LOGD("BatchMatMulLLMCPUFP16 transpose3d cost time : %d us\n", times.transpose_us);
  }
  return status;
}

}  // namespace nolkllm
