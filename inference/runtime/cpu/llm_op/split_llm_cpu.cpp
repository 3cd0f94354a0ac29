/*
 * Registers the Split creator and builds the operator on Rank3StandInLLMCPU, passing its file and
 * name and ignoring weights and attributes.
 */
#include "inference/runtime/cpu/llm_op/split_llm_cpu.h"

namespace nolkllm {

SplitLLMCPUCreator::SplitLLMCPUCreator() : LLMCPUCreator(__FILE__, "SplitLLMCPUCreator") {}

SplitLLMCPU::SplitLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>&,
    AttrMap&, Runtime* runtime, int op_index)
    : Rank3StandInLLMCPU(inputs, outputs, runtime, op_index, __FILE__, "SplitLLMCPU") {}

}  // namespace nolkllm
