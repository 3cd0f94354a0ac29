/*
 * Wraps one operator per repetition of an LLM sub-graph. Construction creates the operators in
 * order through the runtime, resize sizes every one of them, and forward runs only the one chosen
 * by setOpIndex.
 */
#include "inference/core/llm/llm_layer.h"

#include "base/log/nolk_log.h"
#include "inference/core/runtime.h"

namespace nolkllm {

LLMLayer::LLMLayer(Runtime* runtime, LLMLayerInfo& info, int32_t repeat_count)
    : LayerObject(runtime, info), ops_(static_cast<size_t>(repeat_count > 0 ? repeat_count : 0)) {
  if (runtime == nullptr || repeat_count < 0) return;
  for (int32_t i = 0; i < repeat_count; ++i) {
    info.llm_op_index = i;
    std::shared_ptr<Operator> op(runtime->create(inputs_, outputs_, weights_, &info, info.op_type));
    if (!op || !op->valid()) return;
    ops_[static_cast<size_t>(i)] = std::move(op);
  }
  valid_ = true;
}

LLMLayer::~LLMLayer() { ops_.clear(); }

int LLMLayer::resize() {
  for (size_t i = 0; i < ops_.size(); ++i) {
    if (!ops_[i]) {
      NOLK_LOGE("resize failed, op is nullptr.");
      return -2;
    }
    if (ops_[i]->resize() != 0) {
      NOLK_LOGE("layer [%s], op_index = %d resize failed.", name_.c_str(), static_cast<int>(i));
      return -2;
    }
  }
  return 0;
}

int LLMLayer::forward() {
  // With 3 repetitions, indices 0 to 2 run; an index of 3 or -1 gives -2.
  if (op_index_ < 0 || static_cast<size_t>(op_index_) >= ops_.size()) {
    NOLK_LOGE("op index [%d] is out of op_list size", op_index_);
    return -2;
  }
  const std::shared_ptr<Operator>& op = ops_[static_cast<size_t>(op_index_)];
  if (!op) return 0;
  return op->forward();
}

}  // namespace nolkllm
