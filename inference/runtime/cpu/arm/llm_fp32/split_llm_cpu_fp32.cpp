/*
 * The fp32 split forward records an empty profile span, returning 0.
 */
#include "inference/runtime/cpu/llm_op/split_llm_cpu.h"

namespace nolkllm {

int SplitLLMCPUFP32::forward() {
  profileStart(runtime_, "split");
  profileStop(runtime_, "split");
  return 0;
}

}  // namespace nolkllm
