/*
 * Fills a NetMirn protobuf in place. NetBuilder owns the message, subGraph returns a
 * SubGraphBuilder pointing at a newly added sub-graph, and SubGraphBuilder::layer returns a
 * LayerBuilder pointing at a newly added layer. The small builders hold only raw pointers into the
 * net. Adding more elements to a repeated message field does not move earlier ones, so the
 * pointers stay usable while the NetBuilder lives. The free attr helpers wrap one scalar, one list
 * or one shape in an AttrValue, and serialize writes out the whole net.
 */
#include "tests/support/llm_fixture/net_builder.h"

namespace nolktest {

LLMNolkModel::AttrValue stringAttr(const std::string& value) {
  LLMNolkModel::AttrValue v;
  v.set_string_value(value);
  return v;
}

LLMNolkModel::AttrValue intAttr(int32_t value) {
  LLMNolkModel::AttrValue v;
  v.set_int_value(value);
  return v;
}

LLMNolkModel::AttrValue floatAttr(float value) {
  LLMNolkModel::AttrValue v;
  v.set_float_value(value);
  return v;
}

LLMNolkModel::AttrValue boolAttr(bool value) {
  LLMNolkModel::AttrValue v;
  v.set_bool_value(value);
  return v;
}

LLMNolkModel::AttrValue intsAttr(const std::vector<int>& values) {
  LLMNolkModel::AttrValue v;
  // mutable_list_value sets the list case even when `values` is empty, giving an empty list rather
  // than an unset value.
  LLMNolkModel::ListValue* list = v.mutable_list_value();
  for (int x : values) list->add_ints(x);
  return v;
}

LLMNolkModel::AttrValue shapeAttr(const std::vector<int>& dims) {
  LLMNolkModel::AttrValue v;
  // Exactly one shape is added; empty `dims` gives a shape with no dims.
  LLMNolkModel::Shape* shape = v.mutable_list_value()->add_shapes();
  for (int d : dims) shape->add_dims(d);
  return v;
}

LayerBuilder& LayerBuilder::input(const std::string& name, int index, int id) {
  layer_->add_bottom_name(name);
  layer_->add_bottom_index(index);
  layer_->add_bottom_id(id);
  return *this;
}

LayerBuilder& LayerBuilder::outputShape(const std::vector<int>& dims, const std::string& key) {
  // A second call with the same key replaces the first shape, so each output of a multi-output
  // layer needs its own key, such as "output_shape_0".
  return attr(key, shapeAttr(dims));
}

LayerBuilder& LayerBuilder::top(const std::string& name, int id) {
  layer_->add_top_name(name);
  layer_->add_top_id(id);
  return *this;
}

LayerBuilder& LayerBuilder::tensor(const std::string& name) {
  layer_->add_tensor()->set_name(name);
  return *this;
}

LayerBuilder& LayerBuilder::attr(const std::string& key, const LLMNolkModel::AttrValue& value) {
  (*layer_->mutable_attr())[key] = value;
  return *this;
}

LayerBuilder SubGraphBuilder::layer(const std::string& name, int type) {
  LLMNolkModel::LayerParam* layer = graph_->add_layer();
  layer->set_name(name);
  layer->set_type(type);
  // Set after add_layer, so the id equals the layer's position: the first layer gets 0, the second
  // 1.
  layer->set_layer_id(graph_->layer_size() - 1);
  return LayerBuilder(layer);
}

LayerBuilder SubGraphBuilder::inputLayer(const std::string& name, const std::vector<int>& shape) {
  // The id is recorded before the layer is added, so layer_size() is the new layer's position: in
  // an empty graph the input layer is listed as 0.
  graph_->add_input_layer_id(graph_->layer_size());
  return layer(name, kInputLayerType).outputShape(shape);
}

SubGraphBuilder& SubGraphBuilder::output(int position) {
  // `position` is stored as given; it is not checked against the layers added so far.
  graph_->add_output_layer_id(position);
  return *this;
}

SubGraphBuilder& SubGraphBuilder::memBlock(int mem_size, const std::vector<int>& layer_ids) {
  LLMNolkModel::MemBlock* block = graph_->add_mem_block();
  block->set_mem_size(mem_size);
  for (int id : layer_ids) block->add_layer_ids(id);
  return *this;
}

NetBuilder& NetBuilder::framework(const std::string& name) {
  net_.set_src_framework(name);
  return *this;
}

NetBuilder& NetBuilder::dataFormat(const std::string& format) { return attr("data_format", stringAttr(format)); }

NetBuilder& NetBuilder::attr(const std::string& key, const LLMNolkModel::AttrValue& value) {
  (*net_.mutable_attr())[key] = value;
  return *this;
}

SubGraphBuilder NetBuilder::subGraph(const std::string& name, int graph_id, int repeat_count) {
  LLMNolkModel::SubGraph* graph = net_.add_sub_graph();
  graph->set_graph_name(name);
  graph->set_graph_id(graph_id);
  graph->set_repeat_count(repeat_count);
  return SubGraphBuilder(graph);
}

NetBuilder& NetBuilder::commonBlock(int mem_size, const std::map<int, std::vector<int>>& graph_to_layer_ids) {
  LLMNolkModel::MemBlock* block = net_.add_common_mem_block();
  block->set_mem_size(mem_size);
  for (const auto& entry : graph_to_layer_ids) {
    // std::map iterates in key order, and operator[] creates the ListValue for each graph id; ids
    // of one entry are appended in vector order.
    LLMNolkModel::ListValue& ids = (*block->mutable_graph_to_layer_id())[entry.first];
    for (int id : entry.second) ids.add_ints(id);
  }
  return *this;
}

std::string NetBuilder::serialize() const { return net_.SerializeAsString(); }

}  // namespace nolktest
