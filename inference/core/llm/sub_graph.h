// A run of LLM layers that one forward pass executes repeat-count times in a row, one repetition per
// block of the model. Its private memory blocks are laid out by the net space in the region all
// sub-graphs share; data passes between sub-graphs only through the common blocks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inference/core/container.h"
#include "inference/core/llm/llm_layer.h"
#include "inference/core/llm/llm_net.h"
#include "inference/core/mem_block.h"

namespace nolkllm {

class SubGraph {
 public:
  // Binds the sub-graph's blocks through the runtime and creates one LLMLayer per layer description
  // (input layers of op type 3 get none). Failures leave valid() false, logged.
  SubGraph(Runtime* runtime, SubGraphInfo description);

  // Resizes every layer in order; 0, or -2 after the first failing layer.
  int resize();

  bool valid() const { return valid_; }
  int32_t repeatCount() const { return repeat_count_; }
  const std::string& name() const { return name_; }
  MemBlockSet* blockSet() const { return block_set_; }
  const std::vector<std::shared_ptr<LLMLayer>>& layers() const { return layers_; }
  // Every feature map of the sub-graph, its inputs and outputs among them.
  const std::vector<std::shared_ptr<FeatureMap>>& featureMaps() const { return feature_maps_; }
  const std::map<std::string, FeatureMap*>& inputs() const { return inputs_; }
  const std::map<std::string, FeatureMap*>& outputs() const { return outputs_; }
  // The input layer positions given to the runtime's memory option when the blocks were allocated.
  const std::vector<int>& inputLayerIds() const { return input_layer_ids_; }

 private:
  bool checkPositions(const SubGraphInfo& description) const;
  bool checkCacheInputs(const SubGraphInfo& description) const;

  Runtime* runtime_;  // borrowed
  std::vector<std::shared_ptr<FeatureMap>> feature_maps_;
  std::vector<std::shared_ptr<LLMLayer>> layers_;
  std::map<std::string, FeatureMap*> inputs_;
  std::map<std::string, FeatureMap*> outputs_;
  MemBlockSet* block_set_ = nullptr;  // deleted by the net space
  int32_t graph_id_ = 0;
  int32_t repeat_count_ = 0;
  std::string name_;
  bool valid_ = false;
  std::vector<int> input_layer_ids_;
};

}  // namespace nolkllm
