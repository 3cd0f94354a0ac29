#include "inference/runtime/cpu/llm_op/llm_operator.h"

#include <climits>

namespace nolkllm {

int llmThreadCount(const Runtime* runtime) {
  const auto* cpu = dynamic_cast<const CPURuntime*>(runtime);
  return cpu != nullptr ? cpu->num_threads_ : 4;
}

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

bool outputsApartFromInputs(const std::vector<FeatureMap*>& inputs, const std::vector<FeatureMap*>& outputs) {
  for (const FeatureMap* output : outputs) {
    for (const FeatureMap* input : inputs) {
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

int writeOutputShape(FeatureMap* output, const std::vector<int>& shape, int data_format) {
  const int64_t count = elementCount(shape);
  if (count < 0) {
    NOLK_LOGE_F("resize", "output [%s] would have more than %d elements.", output->name_.c_str(), INT_MAX);
    return -2;
  }
  MemBlock* block = output->memBlock();
  if (block != nullptr && !block->resize(shape, data_format)) return -2;
  output->dims_ = shape;
  output->count_ = static_cast<int>(count);
  return 0;
}

void profileStart(Runtime* runtime, const char* key) {
  auto* cpu = dynamic_cast<CPURuntime*>(runtime);
  if (cpu != nullptr && cpu->time_profiling_) cpu->time_profiling_->start(key);
}

void profileStop(Runtime* runtime, const char* key) {
  auto* cpu = dynamic_cast<CPURuntime*>(runtime);
  if (cpu != nullptr && cpu->time_profiling_) cpu->time_profiling_->stop(key);
}

void logUnsupportedType(const char* file, const char* creator_name, int data_type) {
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s do not support %d type yet.", file, "create", creator_name,
           data_type);
}

}  // namespace nolkllm
