/*
 * The constructor takes the first input and output. It marks the operator valid only when both
 * exist and both have three dimensions. A missing map leaves it invalid without a log, and a wrong
 * rank is logged under the concrete op's file and class.
 */
#include "inference/runtime/cpu/llm_op/rank3_stand_in_llm_cpu.h"

namespace nolkllm {

Rank3StandInLLMCPU::Rank3StandInLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                       Runtime* runtime, int op_index, const char* file, const char* name)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  if (input_ == nullptr || output_ == nullptr) return;
  const int bottom_rank = static_cast<int>(input_->dims_.size());
  const int top_rank = static_cast<int>(output_->dims_.size());
  if (bottom_rank != 3 || top_rank != 3) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "bottom.dimSize(%d) or top.dimSize(%d) is not 3", file, name, bottom_rank,
             top_rank);
    return;
  }
  valid_ = true;
}

}  // namespace nolkllm
