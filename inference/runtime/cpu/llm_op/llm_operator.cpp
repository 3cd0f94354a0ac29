/*
 * Holds the helpers LLM operators call while they are created and resized. Attribute reads return
 * zero for a value of another kind, and the weight lookup is bounds-checked. The element type and
 * count checks log under `resize`. The create-time check refuses an output that shares an input's
 * memory block.
 */
#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

int32_t readIntAttr(AttrMap& attrs, const std::string& key) {
  const LLMNolkModel::AttrValue& value = attrs[key];
  return value.value_case() == LLMNolkModel::AttrValue::kIntValue ? value.int_value() : 0;
}

float readFloatAttr(AttrMap& attrs, const std::string& key) {
  const LLMNolkModel::AttrValue& value = attrs[key];
  return value.value_case() == LLMNolkModel::AttrValue::kFloatValue ? value.float_value() : 0.0f;
}

Tensor* weightAt(const std::vector<Tensor*>& weights, int64_t index) {
  // The index is 64-bit so a caller's 2 × op index cannot overflow int, and a negative index
  // returns null as well.
  return index >= 0 && index < static_cast<int64_t>(weights.size()) ? weights[index] : nullptr;
}

std::vector<int> readIntListAttr(AttrMap& attrs, const std::string& key) {
  const LLMNolkModel::AttrValue& value = attrs[key];
  // Any non-list value, including an absent key, gives an empty list.
  if (value.value_case() != LLMNolkModel::AttrValue::kListValue) return {};
  const auto& list = value.list_value().ints();
  return std::vector<int>(list.begin(), list.end());
}

bool hasNetElementType(const Tensor* tensor, const Runtime* runtime, const char* what) {
  // Without a runtime the net type is taken as 0.
  const int net_type = runtime != nullptr ? runtime->data_type_ : 0;
  if (tensor->data_type_ == net_type) return true;
  NOLK_LOGE_F("resize", "%s [%s] has data type %d, not the net's %d.", what, tensor->name_.c_str(), tensor->data_type_,
              net_type);
  return false;
}

bool holdsValues(const Tensor* tensor, int64_t values, const char* what) {
  // A negative count fails here even when `values` is negative too.
  if (tensor->count_ >= 0 && tensor->count_ >= values) return true;
  NOLK_LOGE_F("resize", "%s [%s] holds %d values, fewer than the %lld read.", what, tensor->name_.c_str(),
              tensor->count_, static_cast<long long>(values));
  return false;
}

bool outputsApartFromInputs(const std::vector<FeatureMap*>& inputs, const std::vector<FeatureMap*>& outputs) {
  for (const FeatureMap* output : outputs) {
    for (const FeatureMap* input : inputs) {
      // Null maps and outputs without a block are skipped, so they never count as sharing memory.
      if (output == nullptr || input == nullptr || output->memBlock() == nullptr) continue;
      if (output->memBlock() == input->memBlock()) {
        NOLK_LOGE_F("create", "output [%s] shares its memory block with input [%s]; the operator cannot run in place.",
                    output->name_.c_str(), input->name_.c_str());
        return false;
      }
    }
  }
  return true;
}

}  // namespace nolkllm
