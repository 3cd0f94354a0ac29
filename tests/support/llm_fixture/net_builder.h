// Builds NetMirn model descriptions with the generated classes.
//
//   NetBuilder net;
//   net.dataFormat("NCHW");
//   SubGraphBuilder embed = net.subGraph("embed", 0);
//   embed.inputLayer("input_ids", {1, 64});
//   embed.layer("embed", 26).input("input_ids", 0, 0).tensor("embed.weight").outputShape({1, 64, E});
//   embed.output(1);
//   net.commonBlock(64 * E, {{0, {1}}, {1, {0}}});
//   std::string model = net.serialize();
#pragma once

#include <map>
#include <string>
#include <vector>

#include "model/llm_nolk_model.pb.h"

namespace nolktest {

// Op type of a sub-graph's input layer: it gets no operator.
constexpr int kInputLayerType = 3;

LLMNolkModel::AttrValue stringAttr(const std::string& value);
LLMNolkModel::AttrValue intAttr(int32_t value);
LLMNolkModel::AttrValue floatAttr(float value);
LLMNolkModel::AttrValue boolAttr(bool value);
LLMNolkModel::AttrValue intsAttr(const std::vector<int>& values);
// A list value whose first shape holds `dims`: the form of an "output_shape" attribute.
LLMNolkModel::AttrValue shapeAttr(const std::vector<int>& dims);

// Fills one layer of a model held by a NetBuilder; valid while the builder lives.
class LayerBuilder {
 public:
  explicit LayerBuilder(LLMNolkModel::LayerParam* layer) : layer_(layer) {}

  // Next input: output `index` of the layer named `name`, whose block id is `id`.
  LayerBuilder& input(const std::string& name, int index, int id);
  // Next output: its shape under `key` (keys containing "output_shape" define outputs, in key order).
  LayerBuilder& outputShape(const std::vector<int>& dims, const std::string& key = "output_shape");
  // Name and block id of the next output of a multi-output layer.
  LayerBuilder& top(const std::string& name, int id);
  LayerBuilder& tensor(const std::string& name);
  LayerBuilder& attr(const std::string& key, const LLMNolkModel::AttrValue& value);

  LLMNolkModel::LayerParam& param() { return *layer_; }

 private:
  LLMNolkModel::LayerParam* layer_;
};

class SubGraphBuilder {
 public:
  explicit SubGraphBuilder(LLMNolkModel::SubGraph* graph) : graph_(graph) {}

  // Appends a layer whose layer_id is its position.
  LayerBuilder layer(const std::string& name, int type);
  // Appends an input layer (op type 3) with one output of `shape`, listed in input_layer_id.
  LayerBuilder inputLayer(const std::string& name, const std::vector<int>& shape);
  // Lists the layer at `position` in output_layer_id.
  SubGraphBuilder& output(int position);
  // A block of the sub-graph holding the outputs with block ids `layer_ids`.
  SubGraphBuilder& memBlock(int mem_size, const std::vector<int>& layer_ids);

  LLMNolkModel::SubGraph& param() { return *graph_; }

 private:
  LLMNolkModel::SubGraph* graph_;
};

class NetBuilder {
 public:
  NetBuilder& framework(const std::string& name);
  // The net attribute "data_format" ("NCHW", "NC4HW4", ...).
  NetBuilder& dataFormat(const std::string& format);
  NetBuilder& attr(const std::string& key, const LLMNolkModel::AttrValue& value);
  SubGraphBuilder subGraph(const std::string& name, int graph_id, int repeat_count = 1);
  // A common block; `graph_to_layer_ids` maps a graph id to the block ids of its outputs living there.
  NetBuilder& commonBlock(int mem_size, const std::map<int, std::vector<int>>& graph_to_layer_ids);

  LLMNolkModel::NetMirn& net() { return net_; }
  std::string serialize() const;

 private:
  LLMNolkModel::NetMirn net_;
};

}  // namespace nolktest
