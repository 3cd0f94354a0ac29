/*
 * Forward of the fp16 strided slice op, passed entirely to the shared copyRows routine.
 */
#include "inference/runtime/cpu/llm_op/stridedslice_llm_cpu.h"

namespace nolkllm {

int StridedSliceLLMCPUFP16::forward() { return copyRows(2, __FILE__); }

}  // namespace nolkllm
