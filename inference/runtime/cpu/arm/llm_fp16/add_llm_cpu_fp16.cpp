/*
 * Forward of the fp16 add: inputs whose shapes differ end it with checkSameShapes' nonzero code;
 * otherwise elementCount() values are summed element-wise, clamped at 0 when activation_ is 1.
 */
#include "inference/runtime/cpu/arm/llm_fp16/eltwise_fp16.h"
#include "inference/runtime/cpu/llm_op/add_llm_cpu.h"

namespace nolkllm {

int AddLLMCPUFP16::forward() {
  profileStart(runtime_, "Add");
  const int same = checkSameShapes(__FILE__, "AddCPUFP16", input0_, input1_);
  if (same != 0) return same;
  addFp16(static_cast<const __fp16*>(input0_->memBlock()->data_),
          static_cast<const __fp16*>(input1_->memBlock()->data_), static_cast<__fp16*>(output_->memBlock()->data_),
          elementCount(), activation_ == 1);
  profileStop(runtime_, "Add");
  return 0;
}

}  // namespace nolkllm
