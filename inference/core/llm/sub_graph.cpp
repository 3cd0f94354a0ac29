/*
 * Builds one sub-graph from its description. It first checks that every input and output position
 * indexes the layer list and that each batched matmul takes its second input from an earlier cache
 * layer. It then collects the named input and output feature maps, has the runtime allocate the
 * sub-graph's own blocks, and creates one layer object for each layer that is not a listed input
 * layer. Any failed step returns early and leaves valid_ false; resize later walks the created
 * layers in their list order.
 */
#include "inference/core/llm/sub_graph.h"

#include <algorithm>

#include "base/log/nolk_log.h"
#include "inference/core/runtime.h"

namespace nolkllm {

namespace {
constexpr int32_t kInputLayerType = 3;
constexpr int32_t kBatchMatMulType = 96;
constexpr int32_t kCacheType = 119;
}  // namespace

// A batched matmul takes its second matrix's address from the first bytes of its second input, which only
// a cache layer earlier in the sub-graph writes; any other producer would have its data used as a pointer.
bool SubGraph::checkCacheInputs(const SubGraphInfo& description) const {
  // Maps each feature map to the op type of the last layer seen writing it. Because layers are
  // scanned in list order, a lookup only ever finds producers placed before the consumer.
  std::map<const FeatureMap*, int32_t> producer_type;
  for (const LLMLayerInfo& info : description.layers) {
    // A batched matmul with fewer than two inputs is not checked.
    if (info.op_type == kBatchMatMulType && info.inputs.size() >= 2) {
      const auto producer = producer_type.find(info.inputs[1]);
      if (producer == producer_type.end() || producer->second != kCacheType) {
        NOLK_LOGE_F("SubGraph", "layer [%s] of graph [%s]: its second input [%s] is not the output of a cache layer.",
                    info.name.c_str(), description.name.c_str(),
                    info.inputs[1] != nullptr ? info.inputs[1]->name_.c_str() : "");
        return false;
      }
    }
    // Outputs are recorded only after the layer's own inputs are checked, so a layer can never
    // count as the producer of its own input.
    for (const FeatureMap* output : info.outputs) producer_type[output] = info.op_type;
  }
  return true;
}

// The model's positions index the layer list, and an input layer must give the sub-graph its input.
bool SubGraph::checkPositions(const SubGraphInfo& description) const {
  const size_t layers = description.layers.size();
  // A negative repeat count is refused here, before any layer is built with it.
  if (description.repeat_count < 0) {
    NOLK_LOGE_F("SubGraph", "repeat count %d of graph [%s] is negative.", description.repeat_count,
                description.name.c_str());
    return false;
  }
  for (int32_t p : description.input_layer_ids) {
    // An input position also needs at least one output, because the constructor reads outputs[0]
    // at each input position.
    if (p < 0 || static_cast<size_t>(p) >= layers || description.layers[p].outputs.empty()) {
      NOLK_LOGE_F("SubGraph", "input layer position %d of graph [%s] names no layer with an output.", p,
                  description.name.c_str());
      return false;
    }
  }
  for (int32_t p : description.output_layer_ids) {
    if (p < 0 || static_cast<size_t>(p) >= layers) {
      NOLK_LOGE_F("SubGraph", "output layer position %d of graph [%s] names no layer.", p, description.name.c_str());
      return false;
    }
  }
  return true;
}

SubGraph::SubGraph(Runtime* runtime, SubGraphInfo description)
    : runtime_(runtime),
      feature_maps_(description.feature_maps),
      graph_id_(description.graph_id),
      repeat_count_(description.repeat_count),
      name_(description.name),
      input_layer_ids_(description.input_layer_ids.begin(), description.input_layer_ids.end()) {
  // Both checks run before any position is used to index description.layers; without them a bad
  // position would read past the list.
  if (!checkPositions(description) || !checkCacheInputs(description)) return;
  for (int32_t p : description.input_layer_ids) {
    FeatureMap* input = description.layers[p].outputs[0];
    // A duplicate feature name keeps the first map and only logs, so construction carries on and
    // the sub-graph can still become valid.
    if (!inputs_.emplace(input->name_, input).second) {
      NOLK_LOGE_F("SubGraph", "Insert graph input feature: %s failed.", input->name_.c_str());
    }
  }
  for (int32_t p : description.output_layer_ids) {
    for (FeatureMap* output : description.layers[p].outputs) {
      if (!outputs_.emplace(output->name_, output).second) {
        NOLK_LOGE_F("SubGraph", "Insert graph output feature: %s failed.", output->name_.c_str());
      }
    }
  }
  block_set_ = description.block_set;
  if (block_set_ == nullptr) {
    NOLK_LOGE_F("SubGraph", "mem_block_set is nullptr.");
    return;
  }
  if (runtime_ == nullptr) {
    NOLK_LOGE_F("SubGraph", "runtime is nullptr.");
    return;
  }
  // Allocation is skipped for a set with no blocks in it, so valid_ stays false.
  if (block_set_->empty()) {
    NOLK_LOGE_F("SubGraph", "graph [%s] has no memory block of its own.", name_.c_str());
    return;
  }
  // The memory option's flag is true only when there are two or more input layers.
  runtime_->setMemoryOption(input_layer_ids_.size() > 1, input_layer_ids_);
  // Any nonzero result from the allocation stops here, with no layers created and valid_ still
  // false.
  if (runtime_->allocMemBlocks(block_set_) != 0) return;
  for (LLMLayerInfo& info : description.layers) {
    // A layer is skipped only when both hold: its op type is 3 and its id is listed among the
    // input positions. An op-3 layer whose id is not listed still gets an LLMLayer.
    const bool input_layer =
        info.op_type == kInputLayerType && std::find(input_layer_ids_.begin(), input_layer_ids_.end(), info.id) !=
                                               input_layer_ids_.end();
    if (input_layer) continue;
    auto layer = std::make_shared<LLMLayer>(runtime_, info, repeat_count_);
    if (!layer->valid()) {
      // The list is emptied so that a failed build does not leave a partial set of layers behind.
      layers_.clear();
      NOLK_LOGE_F("SubGraph", "Create layer [%s] failed.", info.name.c_str());
      return;
    }
    layers_.push_back(std::move(layer));
  }
  valid_ = true;
}

int SubGraph::resize() {
  for (const auto& layer : layers_) {
    if (layer->resize() != 0) {
      NOLK_LOGE("layer: %s resize failed.", layer->name().c_str());
      // The first failure stops the walk, so later layers keep their old sizes.
      return -2;
    }
  }
  return 0;
}

}  // namespace nolkllm
