/*
 * Forward of the fp16 rope op: rotates the input into the output using the cos and sin tables from
 * position n_past_. Output dims 1, 2 and 3 serve as positions, heads and head size.
 */
#include "inference/runtime/cpu/arm/llm_fp16/rope_fp16.h"
#include "inference/runtime/cpu/llm_op/rope_llm_cpu.h"

namespace nolkllm {

int RopeLLMCPUFP16::forward() {
  profileStart(runtime_, "Rope");
  ropeFp16(static_cast<const __fp16 *>(input_->memBlock()->data_), static_cast<__fp16 *>(output_->memBlock()->data_),
           static_cast<const __fp16 *>(cos_->memory_), static_cast<const __fp16 *>(sin_->memory_), n_past_,
           output_->dim(1), output_->dim(2), output_->dim(3), num_of_threads_);
  profileStop(runtime_, "Rope");
  // Always returns 0, because ropeFp16 reports no errors.
  return 0;
}

}  // namespace nolkllm
