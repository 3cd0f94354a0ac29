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

std::vector<int> readIntListAttr(AttrMap& attrs, const std::string& key) {
  const LLMNolkModel::AttrValue& value = attrs[key];
  if (value.value_case() != LLMNolkModel::AttrValue::kListValue) return {};
  const auto& list = value.list_value().ints();
  return std::vector<int>(list.begin(), list.end());
}

}  // namespace nolkllm
