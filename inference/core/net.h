// The net description of one build, and the steps of it shared by the classic and LLM build roads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inference/core/build_record.h"
#include "inference/core/container.h"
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

}  // namespace nolkllm
