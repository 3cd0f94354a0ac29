/*
 * Registers the SwiGlu creator and builds the operator on Rank3StandInLLMCPU, passing its file and
 * name and ignoring weights and attributes.
 */
#include "inference/runtime/cpu/llm_op/swiglu_llm_cpu.h"

namespace nolkllm {

SwiGluLLMCPUCreator::SwiGluLLMCPUCreator() : LLMCPUCreator(__FILE__, "SwiGluLLMCPUCreator") {}

SwiGluLLMCPU::SwiGluLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>&,
    AttrMap&, Runtime* runtime, int op_index)
    : Rank3StandInLLMCPU(inputs, outputs, runtime, op_index, __FILE__, "SwiGluLLMCPU") {}

}  // namespace nolkllm
