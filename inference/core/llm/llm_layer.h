// A layer of an LLM sub-graph: one operator per repetition of its sub-graph, all from one description.
// Operator i was created for repetition i and uses that repetition's weights and state.
#pragma once

#include <memory>
#include <vector>

#include "inference/core/layer.h"
#include "inference/core/llm/llm_net.h"

namespace nolkllm {

class LLMLayer : public LayerObject {
 public:
  // Creates `repeat_count` operators through the runtime's LLM creation; valid when all were created
  // (also for a repeat count of 0). `info` is changed only in its op index.
  LLMLayer(Runtime* runtime, LLMLayerInfo& info, int32_t repeat_count);
  ~LLMLayer() override;

  // Resizes the operators of every repetition; 0 or -2.
  int resize() override;
  // Runs the operator of repetition `op_index`; 0, or -2 (or the operator's code) on failure.
  int forward() override;
  int reserved() override { return 0; }

  void setOpIndex(int32_t op_index) { op_index_ = op_index; }
  const std::vector<std::shared_ptr<Operator>>& ops() const { return ops_; }

 private:
  std::vector<std::shared_ptr<Operator>> ops_;
  int32_t op_index_ = 0;
};

}  // namespace nolkllm
