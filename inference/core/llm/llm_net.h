// The LLM net description: the parsed model description's settings, the weight tensors of the weights
// file, the memory plan, and one description per sub-graph with its layer descriptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/config/build_record.h"
#include "inference/core/layer.h"
#include "inference/core/net.h"
#include "model/llm_nolk_model.pb.h"

namespace nolkllm {

using AttrMap = std::map<std::string, LLMNolkModel::AttrValue>;

class LLMLayerInfo : public LayerInfo {
 public:
  AttrMap attrs;
  int32_t llm_op_index = 0;  // the repetition whose operator is being created
};

struct SubGraphInfo {
  std::string name;
  int32_t graph_id = 0;
  int32_t repeat_count = 0;
  std::vector<int32_t> input_layer_ids;   // positions in `layers`
  std::vector<int32_t> output_layer_ids;  // positions in `layers`
  // Every output so far under "<name>:<output index>".
  std::map<std::string, FeatureMap*> feature_names;
  std::vector<std::shared_ptr<FeatureMap>> feature_maps;  // owns the sub-graph's outputs
  std::vector<LLMLayerInfo> layers;
  MemBlockSet* block_set = nullptr;  // borrowed from the net description
  bool flag = false;
};

// Data-format code of the "data_format" attribute text; 0 for an unknown text.
int dataFormatFromName(const std::string& name);

// Parses the model description and takes the model-wide settings from it: framework id, data format,
// dot-product flag, the data type of the blocks, and one empty description per sub-graph.
// False (logged) when the bytes are not a model description or the description breaks the model limits.
bool createMultiNetInfo(const char* data, uint64_t length, LLMNolkModel::NetMirn& model, NetInfo& info,
                        BuildRecord& record);

// Reads the weights file into the description: the table block, the weights region and one weight
// tensor per record, whose data points into `data`. False (logged) on a malformed file.
bool loadLLMWeights(const uint8_t* data, uint64_t length, NetInfo& info);

// The blocks of each sub-graph and the common blocks, for the record's device type.
// False (logged) when the model asks for a block no size can describe.
bool planLLMMemory(const LLMNolkModel::NetMirn& model, NetInfo& info, const BuildRecord& record);

// Fills the sub-graph descriptions with their layer descriptions and output feature maps.
// 0, or -1 (logged) when a layer cannot be described.
int createSubGraphs(const LLMNolkModel::NetMirn& model, NetInfo& info, BuildRecord& record);

}  // namespace nolkllm
