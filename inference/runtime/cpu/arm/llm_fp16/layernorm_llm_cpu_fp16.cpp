/*
 * Forward of the fp16 layer norm: a nonzero checkRank() result is returned as is; otherwise the
 * three input dimensions and the gamma and beta tensors go to layer_norm_fp16, which normalises
 * each of the d0*d1 rows of length d2.
 */
#include "inference/runtime/cpu/arm/llm_fp16/layer_norm_fp16.h"
#include "inference/runtime/cpu/llm_op/layernorm_llm_cpu.h"

namespace nolkllm {

int LayerNormLLMCPUFP16::forward() {
  NOLK_LOGD("LayerNormLLMCPUFP16::forward\n");
  profileStart(runtime_, "Layernorm");
  const int rank = checkRank();
  if (rank != 0) return rank;
  const int d0 = input_->dim(0), d1 = input_->dim(1), d2 = input_->dim(2);
  NOLK_LOGD("entering layer_norm_fp16");
  layer_norm_fp16(static_cast<const __fp16*>(input_->memBlock()->data_),
                  static_cast<__fp16*>(output_->memBlock()->data_), static_cast<const __fp16*>(gamma_->memory_),
                  static_cast<const __fp16*>(beta_->memory_), d0, d1, d2, num_of_threads_);
  NOLK_LOGD("layer_norm_fp16 finished");
  profileStop(runtime_, "Layernorm");
  return 0;
}

}  // namespace nolkllm
