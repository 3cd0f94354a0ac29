/*
 * Forward of the fp16 softmax op: the shared forwardRows driver runs softmaxRowsFp16 on __fp16
 * data.
 */
#include "inference/runtime/cpu/arm/llm_fp16/softmax_fp16.h"
#include "inference/runtime/cpu/llm_op/softmax_llm_cpu.h"

namespace nolkllm {

int SoftmaxLLMCPUFP16::forward() { return forwardRows<__fp16>(__FILE__, "SoftmaxLLMCPUFP16", softmaxRowsFp16); }

}  // namespace nolkllm
