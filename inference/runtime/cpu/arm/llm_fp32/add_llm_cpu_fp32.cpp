/*
 * Forward of the fp32 add op: once both inputs are found to have the same shape, they are added
 * element by element into the output, together with whether activation_ is 1.
 */
#include "inference/runtime/cpu/arm/llm_fp32/eltwise_fp32.h"
#include "inference/runtime/cpu/llm_op/add_llm_cpu.h"

namespace nolkllm {

int AddLLMCPUFP32::forward() {
  profileStart(runtime_, "Add");
  const int same = checkSameShapes(__FILE__, "AddCPUFP32", input0_, input1_);
  // A shape mismatch returns its code before any element is written.
  if (same != 0) return same;
  addFp32(static_cast<const float*>(input0_->memBlock()->data_), static_cast<const float*>(input1_->memBlock()->data_),
          static_cast<float*>(output_->memBlock()->data_), elementCount(), activation_ == 1);
  profileStop(runtime_, "Add");
  return 0;
}

}  // namespace nolkllm
