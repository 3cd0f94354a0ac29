// Writes lite models for tests through the builder the schema compiler generates. Every field a reader
// needs is written (empty vectors included) unless its slot is listed in the matching `omit` set.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/lite_model_generated.h"

namespace nolktest {

struct LiteQuantDef {
  std::vector<int32_t> param_0;
  std::vector<int32_t> param_1;
  std::vector<float> scale;
  std::vector<int32_t> zero_point;
};

struct LiteLayerDef {
  std::string name;
  std::string type;
  int32_t id = 0;
  std::vector<std::string> bottom_name;
  std::vector<std::string> top_name;
  std::vector<int32_t> input_ids;
  std::vector<int32_t> output_ids;
  std::vector<int32_t> weight_ids;
  std::vector<std::vector<int32_t>> outputs;  // dims of each output
  bool has_quant = false;
  LiteQuantDef quant;
  uint8_t param_type = 0;
  flatbuffers::Offset<void> param;  // made with LiteModelBuilder::fbb() before finish()
  std::vector<int32_t> bottom_index;
  std::set<int> omit;  // slots of LiteLayer left absent
};

struct LiteTensorDef {
  uint32_t data_offset = 0;
  uint8_t data_type = 0;
  std::vector<int32_t> dims;
  bool has_quant = false;
  LiteQuantDef quant;
  uint32_t fp16_data_offset = 0;
  std::set<int> omit;  // slots of LiteTensor left absent
};

struct LiteMemBlockDef {
  int32_t size = 0;
  std::vector<int32_t> layer_ids;
};

struct LiteOpenCLMemBlockDef {
  std::vector<int32_t> extent;
  std::vector<int32_t> layer_ids;
};

class LiteModelBuilder {
 public:
  LiteModelBuilder();

  // The builder that parameter tables are made with, e.g.
  //   spec.param = nolkllm::lite::CreateAddParam(b.fbb(), 1).Union();
  flatbuffers::FlatBufferBuilder& fbb() { return fbb_; }

  LiteModelBuilder& framework(std::string v) { framework_ = std::move(v); return *this; }
  LiteModelBuilder& name(std::string v) { name_ = std::move(v); return *this; }
  LiteModelBuilder& featureMapBytes(uint32_t v) { feature_map_bytes_ = v; return *this; }
  LiteModelBuilder& tensorDataLen(uint32_t v) { tensor_data_len_ = v; return *this; }
  LiteModelBuilder& dataType(uint8_t v) { data_type_ = v; return *this; }
  LiteModelBuilder& dataFormat(uint8_t v) { data_format_ = v; return *this; }
  LiteModelBuilder& quantType(uint8_t v) { quant_type_ = v; return *this; }
  LiteModelBuilder& inputIds(std::vector<int32_t> v) { input_ids_ = std::move(v); return *this; }
  LiteModelBuilder& outputIds(std::vector<int32_t> v) { output_ids_ = std::move(v); return *this; }
  // Weights area: kind 1 and 9 store the bytes as [ubyte] (data_1, data_9), kind 10 as [int] (data_10,
  // the bytes zero-padded to whole elements). Any other kind writes the kind only.
  LiteModelBuilder& weights(uint8_t kind, std::vector<uint8_t> bytes);
  // Slots of LiteNet left absent.
  LiteModelBuilder& omit(int slot) { omit_.insert(slot); return *this; }

  LiteModelBuilder& addLayer(LiteLayerDef layer);
  LiteModelBuilder& addTensor(LiteTensorDef tensor);
  LiteModelBuilder& addMemBlock(LiteMemBlockDef block);
  LiteModelBuilder& addOpenCLMemBlock(LiteOpenCLMemBlockDef block);

  // The finished buffer. The builder is spent afterwards.
  std::vector<uint8_t> finish();

 private:
  flatbuffers::Offset<nolkllm::lite::LiteQuantInfo> quantInfo(const LiteQuantDef& q);
  flatbuffers::Offset<nolkllm::lite::LiteShape> shape(const std::vector<int32_t>& dims);
  flatbuffers::Offset<nolkllm::lite::LiteLayer> layer(const LiteLayerDef& l);
  flatbuffers::Offset<nolkllm::lite::LiteTensor> tensor(const LiteTensorDef& t);
  flatbuffers::Offset<nolkllm::lite::LiteDataBlob> dataBlob();

  flatbuffers::FlatBufferBuilder fbb_;
  std::string framework_ = "caffe";
  std::string name_ = "test_net";
  uint32_t feature_map_bytes_ = 0;
  uint32_t tensor_data_len_ = 0;
  uint8_t data_type_ = 0;
  uint8_t data_format_ = 0;
  uint8_t quant_type_ = 0;
  uint8_t weights_kind_ = 1;
  std::vector<uint8_t> weights_;
  std::vector<int32_t> input_ids_;
  std::vector<int32_t> output_ids_;
  std::vector<LiteLayerDef> layers_;
  std::vector<LiteTensorDef> tensors_;
  std::vector<LiteMemBlockDef> mem_blocks_;
  std::vector<LiteOpenCLMemBlockDef> opencl_mem_blocks_;
  std::set<int> omit_;
};

}  // namespace nolktest
