/*
 * Forward of the fp16 reshape op, passed entirely to the shared copyData routine.
 */
#include "inference/runtime/cpu/llm_op/reshape_llm_cpu.h"

namespace nolkllm {

int ReshapeLLMCPUFP16::forward() { return copyData(2); }

}  // namespace nolkllm
