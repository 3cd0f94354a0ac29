/*
 * Runs the fp32 softmax operator through forwardRows with softmaxRowsFp32 as the row kernel.
 */
#include "inference/runtime/cpu/arm/llm_fp32/softmax_fp32.h"
#include "inference/runtime/cpu/llm_op/softmax_llm_cpu.h"

namespace nolkllm {

int SoftmaxLLMCPUFP32::forward() { return forwardRows<float>(__FILE__, "SoftmaxLLMCPUFP32", softmaxRowsFp32); }

}  // namespace nolkllm
