/*
 * Turns a ClassicModel into lite model bytes. finish() packs the weights into one aligned area and
 * emits one layer definition per layer, with bottoms resolved to producer positions. It then names
 * the net outputs and adds a memory block per feature map from blockElements(). featureId()
 * numbers the feature maps, and finish() and blockElements() both use it, so the output ids and
 * block ids agree.
 */
#include "tests/support/classic_fixture/classic_model.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/classic_fixture/blocked_layout.h"

namespace nolktest {

namespace {

constexpr size_t kWeightAlign = 16;

// The producer's layer position and output index of a bottom "name" or "name:k".
std::pair<size_t, int> findProducer(const std::vector<ClassicLayer>& layers, const std::string& bottom) {
  const size_t colon = bottom.find(':');
  const std::string name = bottom.substr(0, colon);
  // "split:2" gives output 2 of layer "split" and a bare name gives 0. A suffix that is not a
  // number makes std::stoi throw.
  const int k = colon == std::string::npos ? 0 : std::stoi(bottom.substr(colon + 1));
  for (size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].name == name) return {i, k};
  }
  // An unknown producer name throws rather than wiring the layer to a wrong producer.
  throw std::invalid_argument("no layer named " + name);
}

}  // namespace

ClassicModel& ClassicModel::quantised(uint8_t lite_type, float scale, int32_t zero_point) {
  data_type = lite_type;
  data_format = 3;
  // Lite type 1 (int8) gets quant type 2, and any other type gets 1. Data format 3 is NC8HW8.
  quant_type = lite_type == 1 ? 2 : 1;
  for (ClassicLayer& layer : layers) {
    layer.has_quant = true;
    layer.quant.scale = {scale};
    layer.quant.zero_point = {zero_point};
  }
  return *this;
}

int32_t ClassicModel::featureId(size_t index, size_t k) const {
  // A layer with several outputs gets fresh ids for all of them, output 0 included.
  if (layers[index].outputs.size() <= 1) return static_cast<int32_t>(index);
  // Ids of further outputs come after every layer id, in layer order.
  int32_t id = static_cast<int32_t>(layers.size());
  // With layers [data, op] where op has two outputs, op's outputs get ids 2 and 3 and never id 1.
  for (size_t i = 0; i < index; ++i) {
    if (layers[i].outputs.size() > 1) id += static_cast<int32_t>(layers[i].outputs.size());
  }
  return id + static_cast<int32_t>(k);
}

std::map<int32_t, int32_t> ClassicModel::blockElements() const {
  std::map<int32_t, int32_t> sizes;
  // Guard bytes become whole elements, rounded up: 10 guard bytes of fp32 give 3 elements.
  const int64_t guard = static_cast<int64_t>((guard_bytes + elementSize() - 1) / elementSize());
  for (size_t i = 0; i < layers.size(); ++i) {
    for (size_t k = 0; k < layers[i].outputs.size(); ++k) {
      const std::vector<int> dims(layers[i].outputs[k].begin(), layers[i].outputs[k].end());
      // [1, 6, 2, 3] in NC4HW4 has 8 * 6 = 48 elements. capacity_scale multiplies that count
      // before the guard is added.
      sizes[featureId(i, k)] = static_cast<int32_t>(capacity_scale * blockedCount(dims, channelBlock()) + guard);
    }
  }
  return sizes;
}

std::vector<uint8_t> ClassicModel::finish() const {
  LiteModelBuilder b;
  b.framework(framework).dataType(data_type).dataFormat(data_format).quantType(quant_type);

  std::vector<uint8_t> area;
  for (const ClassicWeight& w : weights) {
    // Pads the area to a 16-byte boundary before each weight, so a 20-byte first weight puts the
    // second at offset 32. No padding follows the last weight, so that area is 44 bytes long.
    area.resize((area.size() + kWeightAlign - 1) / kWeightAlign * kWeightAlign);
    LiteTensorDef t;
    t.data_offset = static_cast<uint32_t>(area.size());
    t.data_type = w.data_type;
    t.dims = w.dims;
    t.has_quant = w.has_quant;
    t.quant = w.quant;
    b.addTensor(t);
    area.insert(area.end(), w.bytes.begin(), w.bytes.end());
  }
  b.tensorDataLen(static_cast<uint32_t>(area.size())).weights(1, area);

  std::vector<int32_t> inputs, outputs;
  for (size_t i = 0; i < layers.size(); ++i) {
    const ClassicLayer& l = layers[i];
    // Graph inputs are the positions of the DataInput layers, in layer order.
    if (l.type == "DataInput") inputs.push_back(static_cast<int32_t>(i));
    LiteLayerDef d;
    d.name = l.name;
    d.type = l.type;
    d.id = static_cast<int32_t>(i);
    for (const std::string& bottom : l.bottoms) {
      const auto producer = findProducer(layers, bottom);
      // The bottom is recorded as the producer layer's name plus an output index, and input_ids
      // gets the producer's layer position even for an output k above 0.
      d.bottom_name.push_back(layers[producer.first].name);
      d.bottom_index.push_back(producer.second);
      d.input_ids.push_back(static_cast<int32_t>(producer.first));
    }
    for (size_t k = 0; k < l.outputs.size(); ++k) {
      d.outputs.push_back(l.outputs[k]);
      // One output takes the layer's name, and several take "name_k", such as "split_0" and
      // "split_1".
      d.top_name.push_back(l.outputs.size() == 1 ? l.name : l.name + "_" + std::to_string(k));
      // Only multi-output layers write output_ids, since a single output's id is the layer id.
      if (l.outputs.size() > 1) d.output_ids.push_back(featureId(i, k));
    }
    d.weight_ids.assign(l.weights.begin(), l.weights.end());
    d.has_quant = l.has_quant;
    d.quant = l.quant;
    d.param_type = l.op_type;
    // The parameter table is built with the builder's own FlatBufferBuilder before the layer is
    // added.
    if (l.param) d.param = l.param(b.fbb());
    b.addLayer(std::move(d));
  }
  const std::vector<std::string> output_names =
      this->outputs.empty() && !layers.empty() ? std::vector<std::string>{layers.back().name} : this->outputs;
  for (const std::string& name : output_names) {
    // Output ids are layer positions, so a ":k" suffix selects only the layer.
    outputs.push_back(static_cast<int32_t>(findProducer(layers, name).first));
  }
  b.inputIds(inputs).outputIds(outputs);
  // One block per feature map, each holding only that id, in ascending id order.
  for (const auto& block : blockElements()) b.addMemBlock({block.second, {block.first}});
  return b.finish();
}

ClassicModel oneLayerModel(const std::vector<std::vector<int32_t>>& input_shapes, ClassicLayer op) {
  ClassicModel model;
  // Bottoms are wired automatically only when the op names none, and then every input feeds it in
  // order.
  const bool wire = op.bottoms.empty();
  for (size_t i = 0; i < input_shapes.size(); ++i) {
    ClassicLayer in;
    // A single input is named "data", and several are named "data0", "data1" and so on.
    in.name = input_shapes.size() == 1 ? "data" : "data" + std::to_string(i);
    in.type = "DataInput";
    in.outputs = {input_shapes[i]};
    if (wire) op.bottoms.push_back(in.name);
    model.layers.push_back(std::move(in));
  }
  model.layers.push_back(std::move(op));
  return model;
}

ClassicModel twoInputSumModel() {
  ClassicLayer sum;
  sum.name = "sum";
  sum.type = "Add";
  sum.op_type = 13;
  sum.outputs = {{1, 5, 3, 3}};
  sum.param = [](flatbuffers::FlatBufferBuilder& fbb) { return nolkllm::lite::CreateAddParam(fbb, 0).Union(); };
  return oneLayerModel({{1, 5, 3, 3}, {1, 5, 3, 3}}, sum);
}

}  // namespace nolktest
