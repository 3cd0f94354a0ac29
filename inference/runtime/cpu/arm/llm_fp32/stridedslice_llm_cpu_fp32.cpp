/*
 * Runs the fp32 strided slice forward through copyRows with argument 4.
 */
#include "inference/runtime/cpu/llm_op/stridedslice_llm_cpu.h"

namespace nolkllm {

int StridedSliceLLMCPUFP32::forward() { return copyRows(4, __FILE__); }

}  // namespace nolkllm
