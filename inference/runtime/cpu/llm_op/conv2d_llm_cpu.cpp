#include "inference/runtime/cpu/llm_op/conv2d_llm_cpu.h"

#include <cstdlib>

namespace nolkllm {

Conv2dLLMCPUCreator::Conv2dLLMCPUCreator() : LLMCPUCreator(__FILE__, "Conv2dLLMCPUCreator") {}

namespace {

// "Gelu" and "Silu" exactly (case-sensitive); anything else, or no such attribute, is no activation.
int readActivation(const AttrMap& attrs) {
  const auto it = attrs.find("activation_type");
  if (it == attrs.end() || it->second.value_case() != LLMNolkModel::AttrValue::kStringValue) {
    return kLinearNoActivation;
  }
  if (it->second.string_value() == "Gelu") return kLinearGelu;
  if (it->second.string_value() == "Silu") return kLinearSilu;
  return kLinearNoActivation;
}

}  // namespace

Conv2dLLMCPU::Conv2dLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                           std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index)
    : Operator(runtime) {
  input_ = inputs.empty() ? nullptr : inputs[0];
  output_ = outputs.empty() ? nullptr : outputs[0];
  llm_op_index_ = op_index;
  strides_ = readIntListAttr(attrs, "strides");
  pads_ = readIntListAttr(attrs, "pads");
  dilations_ = readIntListAttr(attrs, "dilations");
  {
    const LLMNolkModel::AttrValue& value = attrs["use_bias"];
    use_bias_ = value.value_case() == LLMNolkModel::AttrValue::kBoolValue && value.bool_value();
  }
  activation_ = readActivation(attrs);
  if (use_bias_) {
    weight_ = weightAt(weights, 2 * static_cast<int64_t>(op_index));
    bias_ = weightAt(weights, 2 * static_cast<int64_t>(op_index) + 1);
  } else {
    weight_ = weightAt(weights, op_index);
  }
  num_of_threads_ = operatorThreadCount(runtime);
  if (runtime != nullptr) {
    compute_type_ = runtime->llm_compute_type_;
    if (activation_ == kLinearSilu) table_ = static_cast<const __fp16*>(runtime->table_silu_f16_);
    if (activation_ == kLinearGelu) table_ = static_cast<const __fp16*>(runtime->table_gelu_f16_);
  }
  // Without its feature maps or its tensors the operator could only fault later.
  valid_ = input_ != nullptr && output_ != nullptr && weight_ != nullptr && (!use_bias_ || bias_ != nullptr) &&
           outputsApartFromInputs(inputs, outputs);
}

Conv2dLLMCPU::~Conv2dLLMCPU() {
  freeScratch();
  std::free(zero_bias_);
}

const void* Conv2dLLMCPU::biasData(size_t element_size) {
  if (use_bias_) return bias_ != nullptr ? bias_->memory_ : nullptr;
  const int n = weight_ != nullptr ? weight_->dim(1) : 0;
  zero_bias_ = std::calloc(n > 0 ? n : 1, element_size);
  // Without it the kernels would read a null bias.
  if (zero_bias_ == nullptr) {
    NOLK_LOGE_F("create", "llm conv zero bias alloc failed.");
    valid_ = false;
  }
  return zero_bias_;
}

void Conv2dLLMCPU::freeScratch() {
  std::free(act_int8_);
  std::free(act_scale_);
  act_int8_ = nullptr;
  act_scale_ = nullptr;
}

int Conv2dLLMCPU::resize() {
  // A refused shape must not leave the previous, smaller scratch for a later forward.
  freeScratch();
  num_of_threads_ = operatorThreadCount(runtime_);
  const int d0 = input_->dim(0), T = input_->dim(1);
  const int K = weight_->dim(0), N = weight_->dim(1);
  // The kernels walk one batch of T rows of K inputs and write T rows of N outputs.
  if (d0 != 1) {
    NOLK_LOGE("batch %d is not supported, only 1.", d0);
    return -2;
  }
  if (T < 0 || K < 0 || N < 0 || static_cast<int64_t>(input_->count_) < static_cast<int64_t>(T) * K) {
    NOLK_LOGE("input of %d values is too small for %d rows of %d.", input_->count_, T, K);
    return -2;
  }
  // N rows of K weights in every type and layout the leaves read (with K / 32 scales a row for blocks).
  if (!holdsValues(weight_, int64_t{K} * N, "weight")) return -2;
  if (use_bias_ && !hasNetElementType(bias_, runtime_, "bias")) return -2;
  if (use_bias_ && bias_->count_ < N) {
    NOLK_LOGE("bias holds %d values for %d channels.", bias_->count_, N);
    return -2;
  }
  const int limits = checkLimits(K, N);
  if (limits != 0) return limits;
  const int written = writeOutputShape(output_, {d0, T, N}, data_format_);
  if (written != 0) return written;

  const int G = weight_->group_size_;
  const size_t act_bytes = static_cast<size_t>(T) * static_cast<size_t>(K);
  const size_t scale_bytes = G > 0 ? 2 * (act_bytes / static_cast<size_t>(G)) : 0;
  // At least one byte each, so that a successful resize always leaves scratch for the next forward.
  act_int8_ = static_cast<int8_t*>(std::malloc(act_bytes > 0 ? act_bytes : 1));
  act_scale_ = static_cast<__fp16*>(std::malloc(scale_bytes > 0 ? scale_bytes : 1));
  if (act_int8_ == nullptr || act_scale_ == nullptr) {
    freeScratch();
    NOLK_LOGE("llm conv temp buffer alloc failed.");
    return -2;
  }
  return 0;
}

int Conv2dLLMCPU::checkScratch() const {
  if (act_int8_ != nullptr && act_scale_ != nullptr) return 0;
  NOLK_LOGE_F("forward", "no scratch: resize must run before every forward.");
  return -2;
}

int Conv2dLLMCPU::checkTable() const {
  if (activation_ == kLinearNoActivation || table_ != nullptr) return 0;
  NOLK_LOGE_F("forward", "no table for activation %d.", activation_);
  return -2;
}

}  // namespace nolkllm
