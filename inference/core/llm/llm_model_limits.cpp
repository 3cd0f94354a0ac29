#include "inference/core/llm/llm_model_limits.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "inference/core/mem_block.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

const char kFunc[] = "checkModelLimits";

// Largest element count declared for each block id of a sub-graph, from its layers' output shapes.
std::map<int, int64_t> declaredCounts(const LLMNolkModel::SubGraph& graph, int data_format) {
  std::map<int, int64_t> counts;
  for (const LLMNolkModel::LayerParam& layer : graph.layer()) {
    std::vector<const LLMNolkModel::Shape*> shapes;
    for (const auto& attr : layer.attr()) {
      if (attr.first.find("output_shape") == std::string::npos) continue;
      if (attr.second.value_case() != LLMNolkModel::AttrValue::kListValue) continue;
      if (attr.second.list_value().shapes_size() > 0) shapes.push_back(&attr.second.list_value().shapes(0));
    }
    for (size_t k = 0; k < shapes.size(); ++k) {
      const int id = shapes.size() == 1 ? layer.layer_id()
                     : static_cast<int>(k) < layer.top_id_size() ? layer.top_id(static_cast<int>(k))
                                                                  : layer.layer_id();
      const std::vector<int> dims(shapes[k]->dims().begin(), shapes[k]->dims().end());
      int64_t count = cpuBlockElementCount(dims, data_format);
      if (count < 0) count = INT_MAX;
      int64_t& slot = counts[id];
      slot = std::max(slot, count);
    }
  }
  return counts;
}

// Any block may hold this many elements; a larger one must be justified by its feature maps.
constexpr int64_t kFreeBlockElements = int64_t{1} << 24;

// Elements a block may hold: its largest declared feature grown over the sequence and over the cached
// positions (attention scores are sequence by cache length), and never less than the free size.
int64_t blockLimit(int64_t declared, int max_seq_len) {
  const int64_t s = std::max(max_seq_len, 1);
  const int64_t base = std::max<int64_t>(declared, 1);
  return std::max(kFreeBlockElements, base > INT64_MAX / s / s ? INT64_MAX : base * s * s);
}

bool checkBlock(int mem_size, int64_t declared, int max_seq_len, const char* kind, int index) {
  if (mem_size < 0 || mem_size <= blockLimit(declared, max_seq_len)) return true;
  NOLK_LOGE_F(kFunc, "mem_size [%d] of %s block %d exceeds the %lld elements its feature maps can use.", mem_size,
              kind, index, static_cast<long long>(blockLimit(declared, max_seq_len)));
  return false;
}

int64_t largestOf(const std::map<int, int64_t>& counts, int id) {
  const auto it = counts.find(id);
  return it == counts.end() ? 0 : it->second;
}

// Repetitions a sub-graph's weights describe: each weighted layer lists its tensors for every repetition.
int describedRepetitions(const LLMNolkModel::SubGraph& graph) {
  int most = 1;
  for (const LLMNolkModel::LayerParam& layer : graph.layer()) most = std::max(most, layer.tensor_size());
  return most;
}

}  // namespace

bool checkModelLimits(const LLMNolkModel::NetMirn& model, int max_seq_len, int data_format) {
  std::map<int, std::map<int, int64_t>> by_graph_id;  // for the common blocks
  for (const LLMNolkModel::SubGraph& graph : model.sub_graph()) {
    if (graph.repeat_count() > describedRepetitions(graph)) {
      NOLK_LOGE_F(kFunc, "repeat count %d of graph [%s] exceeds the %d repetitions its weights describe.",
                  graph.repeat_count(), graph.graph_name().c_str(), describedRepetitions(graph));
      return false;
    }
    const std::map<int, int64_t> counts = declaredCounts(graph, data_format);
    for (int k = 0; k < graph.mem_block_size(); ++k) {
      int64_t declared = 0;
      for (int id : graph.mem_block(k).layer_ids()) declared = std::max(declared, largestOf(counts, id));
      if (!checkBlock(graph.mem_block(k).mem_size(), declared, max_seq_len, "graph", k)) return false;
    }
    std::map<int, int64_t>& merged = by_graph_id[graph.graph_id()];
    for (const auto& entry : counts) merged[entry.first] = std::max(merged[entry.first], entry.second);
  }
  for (int k = 0; k < model.common_mem_block_size(); ++k) {
    const LLMNolkModel::MemBlock& block = model.common_mem_block(k);
    int64_t declared = 0;
    for (const auto& entry : block.graph_to_layer_id()) {
      const auto graph = by_graph_id.find(entry.first);
      if (graph == by_graph_id.end()) continue;
      for (int id : entry.second.ints()) declared = std::max(declared, largestOf(graph->second, id));
    }
    if (!checkBlock(block.mem_size(), declared, max_seq_len, "common", k)) return false;
  }
  return true;
}

}  // namespace nolkllm
