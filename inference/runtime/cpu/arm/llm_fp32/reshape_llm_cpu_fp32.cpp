/*
 * Implements the fp32 reshape forward pass as a call to copyData(4).
 */
#include "inference/runtime/cpu/llm_op/reshape_llm_cpu.h"

namespace nolkllm {

int ReshapeLLMCPUFP32::forward() { return copyData(4); }

}  // namespace nolkllm
