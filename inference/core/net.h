// The net description of one build, and the steps of it shared by the classic and LLM build roads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/config/build_record.h"
#include "inference/core/container.h"
#include "inference/core/layer.h"
#include "inference/core/llm/llm_weights_file.h"
#include "inference/core/mem_block.h"

namespace nolkllm {

struct SubGraphInfo;

// Lives for one build; the net space takes over what it keeps (tensors and feature maps are shared,
// the block sets and the table block are handed over).
struct NetInfo {
  NetInfo();
  ~NetInfo();
  NetInfo(const NetInfo&) = delete;
  NetInfo& operator=(const NetInfo&) = delete;

  std::vector<int> input_ids;
  std::vector<int> output_ids;
  bool layers_built = false;

  // Classic nets.
  int data_type = 1;
  uint64_t tensor_data_len = 0;
  const uint8_t* weights_data = nullptr;  // into the model bytes
  std::vector<LayerInfo> layers;
  std::map<std::string, FeatureMap*> feature_names;  // "<name>:<output index>"
  std::vector<std::shared_ptr<FeatureMap>> feature_maps;
  std::vector<std::pair<int, std::shared_ptr<Tensor>>> tensors;
  std::unique_ptr<MemBlockSet> mem_block_set;  // handed to the net space
  int tensor_count = 0;

  // LLM nets.
  int llm_data_type = 0;  // sizes the memory blocks
  uint64_t weights_size = 0;
  const uint8_t* weights_region = nullptr;  // into the weights-file buffer
  std::map<std::string, std::shared_ptr<Tensor>> tensor_map;
  std::unique_ptr<MemBlockSet> common_block_set;
  std::vector<SubGraphInfo> sub_graphs;
  // The block set of each sub-graph description, owned here until the net space takes them.
  std::vector<std::unique_ptr<MemBlockSet>> sub_graph_block_sets;
  std::unique_ptr<uint8_t, FreeDeleter> table_data;
};

// Probes whether a runtime can be created for the record's device type; when none can, warns and
// falls back to the ARM CPU (device type 0).
void getUsableDevice(BuildRecord& record);

// Classic road: checks and verifies the lite model held in `model`, then builds its net description
// (settings into the record's runtime config, usable device, memory blocks, weight tensors, layer
// descriptions). 0, 201 for a buffer that is no lite model, 202 for a model the second check or the
// field checks refuse, or 300 when the layer list cannot be built. The model must outlive `info`.
int createClassicNetInfo(const void* model, int model_size, NetInfo& info, BuildRecord& record);

}  // namespace nolkllm
