// The LLM graph: sub-graphs run one after another, each repeated once per block of the model. The
// private blocks of all sub-graphs lie in one region the net space owns, sized by the largest
// sub-graph; the common blocks carry data from one sub-graph to the next.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inference/core/llm/sub_graph.h"
#include "inference/core/net.h"
#include "inference/core/netspace.h"

namespace nolkllm {

class MultiNetSpace : public NetSpaceObject {
 public:
  MultiNetSpace() = default;
  ~MultiNetSpace() override;

  // Builds the graph from the LLM net description: runtime, lookup tables, sub-graphs, graph inputs and
  // outputs, weights and common blocks. Takes over the description's block sets and table block.
  // False (logged) when the net cannot run.
  bool init(NetInfo& info, BuildRecord& record);

  bool forward() override;
  // Gives the input its new shape, passes shapes from sub-graph to sub-graph, resizes every layer and
  // lays the sub-graphs' blocks out again in one region.
  bool resizeMemBlock(FeatureMap* input, const std::vector<int>& dims, bool realloc) override;
  // The LLM net keeps its memory.
  void releaseFeatureMap() override {}

  const std::vector<std::shared_ptr<SubGraph>>& subGraphs() const { return sub_graphs_; }
  const void* region() const { return region_; }
  size_t regionSize() const { return region_size_; }

 private:
  // A sub-graph's block set with the memory option its blocks were allocated under.
  struct OwnedBlockSet {
    std::unique_ptr<MemBlockSet> set;
    std::vector<int> input_ids;
  };

  bool createSubGraphs(NetInfo& info);
  // Frees the memory the sub-graph blocks hold: the region once laid out, before that each set's
  // allocation by the runtime (under the memory option it was made with).
  void releaseSubGraphMemory();
  bool layOut(size_t region_size);

  std::map<std::string, std::shared_ptr<Tensor>> tensors_;
  std::vector<std::shared_ptr<SubGraph>> sub_graphs_;
  MemBlockSet* common_mem_block_set_ = nullptr;  // owned
  std::vector<OwnedBlockSet> block_sets_;
  std::vector<int> input_ids_;  // the memory option of the common blocks
  void* region_ = nullptr;      // owned; the sub-graphs' blocks point into it once laid out
  size_t region_size_ = 0;
  // False after a failed resize left the blocks without memory of their new sizes.
  bool blocks_usable_ = true;
};

}  // namespace nolkllm
