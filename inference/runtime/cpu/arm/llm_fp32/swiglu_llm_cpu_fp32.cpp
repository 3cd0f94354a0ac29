/*
 * The fp32 SwiGlu forward records an empty profile span, returning 0.
 */
#include "inference/runtime/cpu/llm_op/swiglu_llm_cpu.h"

namespace nolkllm {

int SwiGluLLMCPUFP32::forward() {
  profileStart(runtime_, "SwiGlu");
  profileStop(runtime_, "SwiGlu");
  return 0;
}

}  // namespace nolkllm
