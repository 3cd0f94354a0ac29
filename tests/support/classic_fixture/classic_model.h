// Classic lite models from a compact layer list: layers wired by producer name, one memory block per
// feature map sized by the blocked-count rule of the net's layout, weights placed on 16-byte
// boundaries of the weights area, and the quantisation of layers and weights. Weights are given as the
// bytes an operator reads (already packed into its layout, e.g. with toBlocked).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/lite_model/lite_model_builder.h"

namespace nolktest {

using ParamWriter = std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)>;

struct ClassicLayer {
  std::string name;
  std::string type = "Op";              // "DataInput" marks a graph input
  std::vector<std::string> bottoms;     // producers: "layer" (its output 0) or "layer:k"
  std::vector<std::vector<int32_t>> outputs;
  uint8_t op_type = 0;                  // lite union type = op type
  ParamWriter param;                    // the op's parameter table; none when empty
  std::vector<int> weights;             // positions in ClassicModel::weights
  bool has_quant = false;               // output quantisation of 8-bit nets
  LiteQuantDef quant;
};

struct ClassicWeight {
  std::vector<int32_t> dims;
  std::vector<uint8_t> bytes;
  uint8_t data_type = 4;  // lite code: 4 fp32, 1 int8, 5 uint8
  bool has_quant = false;
  LiteQuantDef quant;
};

struct ClassicModel {
  std::string framework = "caffe";
  uint8_t data_type = 4;    // lite code: 4 fp32, 1 int8, 5 uint8
  uint8_t data_format = 2;  // lite code: 2 NC4HW4, 3 NC8HW8, 0 NCHW
  uint8_t quant_type = 0;   // 0 float, 1 uint8, 2 int8
  std::vector<ClassicLayer> layers;
  std::vector<ClassicWeight> weights;
  std::vector<std::string> outputs;  // net output layers; the last layer when empty
  // Blocks hold `capacity_scale` times their declared shape's elements plus `guard_bytes`.
  int capacity_scale = 1;
  size_t guard_bytes = 0;

  // Makes the net an 8-bit NC8HW8 one: lite data type 1 (int8, quant type 2) or 5 (uint8, quant type
  // 1), every layer's output quantised with `scale` and `zero_point`.
  ClassicModel& quantised(uint8_t lite_type, float scale, int32_t zero_point);

  // Channels per block of the layout (1 for NCHW) and bytes per element of the data type.
  int channelBlock() const { return data_format == 2 ? 4 : data_format == 3 ? 8 : 1; }
  int elementSize() const { return data_type == 1 || data_type == 5 ? 1 : 4; }
  // Feature-map id of output k of layer `index`: the layer id for a one-output layer.
  int32_t featureId(size_t index, size_t k) const;
  // Elements of each feature map's block, by feature-map id.
  std::map<int32_t, int32_t> blockElements() const;

  std::vector<uint8_t> finish() const;
};

template <class T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// An fp32 weight of shape `dims` holding `values`.
inline ClassicWeight floatWeight(const std::vector<int32_t>& dims, const std::vector<float>& values) {
  ClassicWeight w;
  w.dims = dims;
  w.bytes = bytesOf(values);
  return w;
}

// A model of graph inputs (one DataInput layer each, in order) feeding one operator layer `op`, whose
// bottoms are the inputs unless it names its own.
ClassicModel oneLayerModel(const std::vector<std::vector<int32_t>>& input_shapes, ClassicLayer op);

// Two fp32 inputs "data0" and "data1" of shape 1x5x3x3 into the engine's sum (Add, no activation),
// output "sum": a net whose inputs are set in turn.
ClassicModel twoInputSumModel();

}  // namespace nolktest
