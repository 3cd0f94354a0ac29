/*
 * Runs the fp32 rope operator by passing the input and output buffers, the cos and sin tables and
 * n_past to ropeFp32 between profiling marks, with P, H and D taken from output dimensions 1 to 3.
 */
#include "inference/runtime/cpu/arm/llm_fp32/rope_fp32.h"
#include "inference/runtime/cpu/llm_op/rope_llm_cpu.h"

namespace nolkllm {

int RopeLLMCPUFP32::forward() {
  profileStart(runtime_, "Rope");
  ropeFp32(static_cast<const float *>(input_->memBlock()->data_), static_cast<float *>(output_->memBlock()->data_),
           static_cast<const float *>(cos_->memory_), static_cast<const float *>(sin_->memory_), n_past_,
           output_->dim(1), output_->dim(2), output_->dim(3), num_of_threads_);
  profileStop(runtime_, "Rope");
  return 0;
}

}  // namespace nolkllm
