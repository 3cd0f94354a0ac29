/*
 * Builds the add operator that both precision leaves share. The constructor reads an optional
 * activation attribute and keeps the two inputs and the output; valid_ is set only when all three
 * are present. resize copies the second input's shape and count to the output. checkSameShapes and
 * everyElementCount serve the leaves' forwards.
 */
#include "inference/runtime/cpu/llm_op/add_llm_cpu.h"

#include <cstdlib>

namespace nolkllm {

AddLLMCPUCreator::AddLLMCPUCreator() : LLMCPUCreator(__FILE__, "AddLLMCPUCreator") {}

AddLLMCPU::AddLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& /*weights*/, AttrMap& attrs, Runtime* runtime, int op_index)
    : Operator(runtime) {
  llm_op_index_ = op_index;
  num_of_threads_ = operatorThreadCount(runtime);
  const auto it = attrs.find("activation_type");
  if (it != attrs.end()) {
    // A value that is not a string reads as empty, so it falls to the warning and activation_
    // stays 0.
    const std::string type =
        it->second.value_case() == LLMNolkModel::AttrValue::kStringValue ? it->second.string_value() : "";
    if (type == "Relu") {
      activation_ = 1;
    } else {
      NOLK_LOGW("%s Unsupported Activation Type : %s", "AddLLMCPU", type.c_str());
    }
  }
  if (inputs.size() < 2 || outputs.empty() || inputs[0] == nullptr || inputs[1] == nullptr ||
      outputs[0] == nullptr) {
    NOLK_LOGE("AddLLMCPU needs two inputs and an output, got %d and %d.", static_cast<int>(inputs.size()),
              static_cast<int>(outputs.size()));
    // Returns with valid_ false and the feature map pointers still null.
    return;
  }
  input0_ = inputs[0];
  input1_ = inputs[1];
  output_ = outputs[0];
  valid_ = true;
}

int AddLLMCPU::resize() {
  // The thread count is read again, so each resize uses the runtime's current setting.
  num_of_threads_ = operatorThreadCount(runtime_);
  // A nonzero code from writeOutputShape returns before count_ is written.
  const int result = writeOutputShape(output_, input1_->dims_, data_format_);
  if (result != 0) return result;
  output_->count_ = input1_->count_;
  return 0;
}

int64_t AddLLMCPU::elementCount() const { return everyElementCount(output_); }

int checkSameShapes(const char* file, const char* leaf, const FeatureMap* a, const FeatureMap* b) {
  // Equal ranks too: a longer first input would otherwise pass with a shorter second one.
  if (a->dims_ == b->dims_) return 0;
  // A missing dimension prints as 0: a rank-2 map [4, 8] logs (4, 8, 0).
  auto at = [](const FeatureMap* m, int i) { return i < static_cast<int>(m->dims_.size()) ? m->dims_[i] : 0; };
  logWrite(kLogError, NOLK_TAG,
           NOLK_PREFIX "%s: the shapes of input feature maps are different! Received input shapes: (%d, %d, %d) and "
                       "(%d, %d, %d)",
           file, "forward", leaf, at(a, 0), at(a, 1), at(a, 2), at(b, 0), at(b, 1), at(b, 2));
  return -2;
}

int64_t everyElementCount(const FeatureMap* map) {
  // A result that is not positive is clamped to 0.
  const int64_t n = nolkllm::elementCount(map->dims_, 0);
  return n > 0 ? n : 0;
}

}  // namespace nolkllm
