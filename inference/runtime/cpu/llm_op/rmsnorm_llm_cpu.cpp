#include "inference/runtime/cpu/llm_op/rmsnorm_llm_cpu.h"

namespace nolkllm {

RmsNormLLMCPUCreator::RmsNormLLMCPUCreator() : LLMCPUCreator(__FILE__, "RmsNormCPUCreator") {}

RmsNormLLMCPU::RmsNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                             std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  epsilon_ = readFloatAttr(attrs, "epsilon");
  gamma_ = op_index >= 0 && op_index < static_cast<int>(weights.size()) ? weights[op_index] : nullptr;
  num_of_threads_ = operatorThreadCount(runtime);
  // Without its feature maps or its gain the operator could only fault later.
  valid_ = input_ != nullptr && output_ != nullptr && gamma_ != nullptr;
}

int RmsNormLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  if (input_->dims_.size() != 3) return -2;
  if (!hasNetElementType(gamma_, runtime_, "gamma")) return -2;
  if (gamma_->count_ < input_->dims_[2]) {
    NOLK_LOGE("gamma holds %d values for rows of %d.", gamma_->count_, input_->dims_[2]);
    return -2;
  }
  return writeOutputShape(output_, input_->dims_, data_format_);
}

int RmsNormLLMCPU::checkRank() const {
  if (input_->dims_.size() == 3 && output_->dims_.size() == 3) return 0;
  NOLK_LOGE_F("forward", "dimSize of bottom or top is %d, %d, instead of 3.", static_cast<int>(input_->dims_.size()),
              static_cast<int>(output_->dims_.size()));
  return -2;
}

}  // namespace nolkllm
