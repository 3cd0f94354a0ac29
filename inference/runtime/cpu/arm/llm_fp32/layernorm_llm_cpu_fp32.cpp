/*
 * Runs the fp32 layer norm operator. Once checkRank accepts the input, the input's three
 * dimensions, the gamma and beta tensors and epsilon go to layer_norm_fp32, which writes the
 * normalised rows into the output block.
 */
#include "inference/runtime/cpu/arm/llm_fp32/layer_norm_fp32.h"
#include "inference/runtime/cpu/llm_op/layernorm_llm_cpu.h"

namespace nolkllm {

int LayerNormLLMCPUFP32::forward() {
  NOLK_LOGD("LayerNormLLMCPUFP32::forward\n");
  profileStart(runtime_, "Layernorm");
  const int rank = checkRank();
  // A nonzero checkRank result becomes the operator's return value, and the kernel does not run.
  if (rank != 0) return rank;
  const int d0 = input_->dim(0), d1 = input_->dim(1), d2 = input_->dim(2);
  NOLK_LOGD("entering layer_norm_fp32");
  layer_norm_fp32(static_cast<const float*>(input_->memBlock()->data_), static_cast<float*>(output_->memBlock()->data_),
                  static_cast<const float*>(gamma_->memory_), static_cast<const float*>(beta_->memory_), epsilon_, d0,
                  d1, d2, num_of_threads_);
  NOLK_LOGD("layer_norm_fp32 finished");
  profileStop(runtime_, "Layernorm");
  return 0;
}

}  // namespace nolkllm
