#include "inference/runtime/cpu/llm_op/split_llm_cpu.h"

namespace nolkllm {

SplitLLMCPUCreator::SplitLLMCPUCreator() : LLMCPUCreator(__FILE__, "SplitLLMCPUCreator") {}

SplitLLMCPU::SplitLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                         std::vector<Tensor*>&, AttrMap&, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  if (input_ == nullptr || output_ == nullptr) return;
  const int bottom_rank = static_cast<int>(input_->dims_.size());
  const int top_rank = static_cast<int>(output_->dims_.size());
  if (bottom_rank != 3 || top_rank != 3) {
    NOLK_LOGE_F("SplitLLMCPU", "bottom.dimSize(%d) or top.dimSize(%d) is not 3", bottom_rank, top_rank);
    return;
  }
  valid_ = true;
}

}  // namespace nolkllm
