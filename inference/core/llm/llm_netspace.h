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

  // False (logged) for a net without sub-graphs: it has nothing to run.
  bool forward() override;
  // Gives the input its new shape, passes shapes from sub-graph to sub-graph, resizes every layer and
  // lays the sub-graphs' blocks out again in one region; common blocks are reallocated when `realloc`
  // asks for it or when one grew past its memory. A refused resize puts back every shape, block size
  // and step value in the runtime, and sizes the layers for them again, so the previous step stays
  // readable and runnable.
  // A failed allocation (a throw) inside is refused the same way; once the blocks' memory had begun to
  // change, the net cannot run until a resize succeeds.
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

  // The runtime's per-step values (set by the host's step) that the layers were last sized with.
  struct StepValues {
    int value0 = 0, value1 = 0, value2 = 0, n_past = 0;
    bool flag0 = false, flag1 = false;
  };
  struct Sizing;

  bool createSubGraphs(NetInfo& info);
  // resizeMemBlock's work; sets `memory_changing` once the blocks' memory begins to change.
  bool resizeAndLayOut(FeatureMap* input, const std::vector<int>& dims, bool realloc, const Sizing& before,
                       bool& memory_changing);
  // Resizes the sub-graphs in order from the input's shape, passing shapes between them.
  bool resizeGraphs(FeatureMap* input, const std::vector<int>& dims);
  // Largest total of one sub-graph's blocks, each rounded to 16 bytes.
  size_t regionBytes() const;
  // Allocates the common blocks when the runtime's allocation flag is set, recording their bytes.
  bool allocCommonBlocks();
  // Puts back what a refused resize changed, sizes the layers for it again and plans their scratch
  // memory anew; when that fails, or the net was never sized, it cannot run until a resize succeeds.
  void rollBack(FeatureMap* input, const Sizing& before);
  static StepValues stepValuesOf(const Runtime& runtime);
  static void applyStepValues(const StepValues& values, Runtime& runtime);
  // Frees the memory the sub-graph blocks hold: the region once laid out, before that each set's
  // allocation by the runtime (under the memory option it was made with). A block never keeps an
  // address that was freed.
  void releaseSubGraphMemory();
  // Places every sub-graph's blocks in `region`, each sub-graph from its start. Allocates nothing.
  void layOut(void* region, size_t region_size);

  std::map<std::string, std::shared_ptr<Tensor>> tensors_;
  std::vector<std::shared_ptr<SubGraph>> sub_graphs_;
  // Each sub-graph's CPU blocks, listed once at the build so that laying them out and releasing them
  // need no allocation.
  std::vector<std::vector<MemBlock*>> graph_blocks_;
  MemBlockSet* common_mem_block_set_ = nullptr;  // owned
  std::vector<OwnedBlockSet> block_sets_;
  std::vector<int> input_ids_;  // the memory option of the common blocks
  void* region_ = nullptr;      // owned; the sub-graphs' blocks point into it once laid out
  size_t region_size_ = 0;
  // False after a failed resize or allocation left the blocks without memory of their sizes.
  bool blocks_usable_ = true;
  std::vector<int64_t> common_bytes_;  // per common CPU block, at its last allocation
  bool sized_ = false;                 // a resize succeeded since the build
  StepValues sized_with_;
};

}  // namespace nolkllm
