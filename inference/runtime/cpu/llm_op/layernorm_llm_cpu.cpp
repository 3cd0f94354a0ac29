#include "inference/runtime/cpu/llm_op/layernorm_llm_cpu.h"

namespace nolkllm {

LayerNormLLMCPUCreator::LayerNormLLMCPUCreator() : LLMCPUCreator(__FILE__, "LayerNormCPUCreator") {}

namespace {

Tensor* weightAt(std::vector<Tensor*>& weights, long index) {
  return index >= 0 && index < static_cast<long>(weights.size()) ? weights[index] : nullptr;
}

}  // namespace

LayerNormLLMCPU::LayerNormLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                                 std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  epsilon_ = readFloatAttr(attrs, "epsilon");
  gamma_ = weightAt(weights, 2L * op_index);
  beta_ = weightAt(weights, 2L * op_index + 1);
  num_of_threads_ = operatorThreadCount(runtime);
  // Without its feature maps, gain or shift the operator could only fault later.
  valid_ = input_ != nullptr && output_ != nullptr && gamma_ != nullptr && beta_ != nullptr;
}

int LayerNormLLMCPU::resize() {
  num_of_threads_ = operatorThreadCount(runtime_);
  if (input_->dims_.size() != 3) return -2;
  const int d2 = input_->dims_[2];
  if (!hasNetElementType(gamma_, runtime_, "gamma") || !hasNetElementType(beta_, runtime_, "beta")) return -2;
  if (gamma_->count_ < d2 || beta_->count_ < d2) {
    NOLK_LOGE("gamma and beta hold %d and %d values for rows of %d.", gamma_->count_, beta_->count_, d2);
    return -2;
  }
  return writeOutputShape(output_, input_->dims_, data_format_);
}

int LayerNormLLMCPU::checkRank() const {
  if (input_->dims_.size() == 3 && output_->dims_.size() == 3) return 0;
  NOLK_LOGE_F("forward", "dimSize of bottom or top is %d, %d, instead of 3.", static_cast<int>(input_->dims_.size()),
              static_cast<int>(output_->dims_.size()));
  return -2;
}

}  // namespace nolkllm
