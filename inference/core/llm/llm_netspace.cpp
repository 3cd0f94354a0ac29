#include "inference/core/llm/llm_netspace.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>

#include "inference/core/intermediate_buffer.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

size_t align16(size_t bytes) { return (bytes + 15) & ~static_cast<size_t>(15); }

size_t blockBytes(const MemBlock* block) {
  return static_cast<size_t>(std::max(block->size_, 0)) * static_cast<size_t>(std::max(block->elem_size_, 0));
}

// The input takes the shape: dims, count and the size of its block.
void reshape(FeatureMap* feature, const std::vector<int>& dims) {
  if (&feature->dims_ != &dims) feature->dims_ = dims;
  feature->count_ = static_cast<int>(elementCount(dims));
  if (feature->memBlock() != nullptr) feature->memBlock()->resize(dims, feature->data_format_);
}

bool hasCpuBlocks(MemBlockSet* set) { return set != nullptr && set->has(NOLK_ARM_CPU); }

std::vector<MemBlock*> cpuBlocks(MemBlockSet* set) {
  return hasCpuBlocks(set) ? set->find(NOLK_ARM_CPU) : std::vector<MemBlock*>();
}

}  // namespace

// What a resize changes in the graph: every feature map's shape and every CPU block's size.
struct MultiNetSpace::Sizing {
  struct Shape {
    FeatureMap* map;
    std::vector<int> dims;
    int count;
  };
  struct Block {
    MemBlock* block;
    int size;
    bool resized;
    bool size_reset;
  };
  std::vector<Shape> shapes;
  std::vector<Block> blocks;

  Sizing(const std::vector<std::shared_ptr<SubGraph>>& graphs, MemBlockSet* common) {
    std::vector<MemBlock*> all = cpuBlocks(common);
    for (const auto& graph : graphs) {
      for (const auto& map : graph->featureMaps()) shapes.push_back({map.get(), map->dims_, map->count_});
      for (MemBlock* block : cpuBlocks(graph->blockSet())) all.push_back(block);
    }
    for (MemBlock* block : all) {
      blocks.push_back({block, block->size_, block->resized_, static_cast<CPUMemBlock*>(block)->size_reset_});
    }
  }

  void restore() const {
    for (const Shape& s : shapes) {
      s.map->dims_ = s.dims;
      s.map->count_ = s.count;
    }
    for (const Block& b : blocks) {
      b.block->size_ = b.size;
      b.block->resized_ = b.resized;
      static_cast<CPUMemBlock*>(b.block)->size_reset_ = b.size_reset;
    }
  }

  bool outgrown() const {
    for (const Block& b : blocks) {
      if (b.block->size_ > b.size) return true;
    }
    return false;
  }
};

MultiNetSpace::~MultiNetSpace() {
  // The runtime lists the blocks it releases, which allocates: without memory for the list their
  // memory is left behind rather than the process ended.
  try {
    releaseSubGraphMemory();
    if (runtime_ && common_mem_block_set_ != nullptr && runtime_->isInitialized() &&
        hasCpuBlocks(common_mem_block_set_)) {
      runtime_->releaseMemBlocks(common_mem_block_set_);
    }
  } catch (const std::exception&) {
    NOLK_LOGE("out of memory while releasing the memory blocks.");
  }
  delete common_mem_block_set_;
  common_mem_block_set_ = nullptr;
  // Operators go before the blocks and tables they were bound to.
  sub_graphs_.clear();
  block_sets_.clear();
  NOLK_LOGD("release netspace multi");
  tensors_.clear();
}

void MultiNetSpace::releaseSubGraphMemory() {
  if (region_ != nullptr) {
    for (const auto& blocks : graph_blocks_) {
      for (MemBlock* block : blocks) block->bind(nullptr, 0);
    }
    std::free(region_);
    region_ = nullptr;
    region_size_ = 0;
  } else if (runtime_ && runtime_->isInitialized()) {
    // Each set was allocated by the runtime under its sub-graph's memory option; it is released under
    // the same option, then the common blocks' option is restored. The runtime unbinds what it frees,
    // so a set it has not reached when an allocation fails keeps its memory for the next release.
    for (OwnedBlockSet& owned : block_sets_) {
      if (!hasCpuBlocks(owned.set.get())) continue;
      runtime_->setMemoryOption(owned.input_ids.size() > 1, owned.input_ids);
      runtime_->releaseMemBlocks(owned.set.get());
    }
    runtime_->setMemoryOption(input_ids_.size() > 1, input_ids_);
  }
}

bool MultiNetSpace::createSubGraphs(NetInfo& info) {
  for (size_t j = 0; j < info.sub_graphs.size(); ++j) {
    const SubGraphInfo& description = info.sub_graphs[j];
    auto graph = std::make_shared<SubGraph>(runtime_.get(), description);
    if (!graph->valid()) {
      NOLK_LOGE_F("init", "create graph [%s] failed.", description.name.c_str());
      return false;
    }
    // A valid sub-graph's positions index its layers and its input layers have outputs.
    if (j == 0) {
      for (int32_t p : description.input_layer_ids) {
        FeatureMap* input = description.layers[p].outputs[0];
        if (!inputs_.emplace(input->name_, input).second) {
          NOLK_LOGE_F("init", "Insert input feature: %s failed.", input->name_.c_str());
        }
        NOLK_LOGD("input feature = %s", input->name_.c_str());
      }
      info.input_ids.assign(description.input_layer_ids.begin(), description.input_layer_ids.end());
    }
    if (j + 1 == info.sub_graphs.size()) {
      for (int32_t p : description.output_layer_ids) {
        for (FeatureMap* output : description.layers[p].outputs) {
          if (!outputs_.emplace(output->name_, output).second) {
            NOLK_LOGE_F("init", "Insert output feature: %s failed.", output->name_.c_str());
          }
          NOLK_LOGD("output feature = %s", output->name_.c_str());
        }
      }
      info.output_ids.assign(description.output_layer_ids.begin(), description.output_layer_ids.end());
    }
    sub_graphs_.push_back(std::move(graph));
  }
  return true;
}

bool MultiNetSpace::init(NetInfo& info, BuildRecord& record) {
  tensors_ = info.tensor_map;
  framework_id_ = record.runtime_config.framework_id;
  device_type_ = static_cast<int>(record.device_type);
  // The net space deletes the sub-graphs' block sets, whatever becomes of the build.
  for (size_t j = 0; j < info.sub_graph_block_sets.size(); ++j) {
    std::vector<int> ids;
    for (const SubGraphInfo& description : info.sub_graphs) {
      if (description.block_set == info.sub_graph_block_sets[j].get()) {
        ids.assign(description.input_layer_ids.begin(), description.input_layer_ids.end());
      }
    }
    block_sets_.push_back({std::move(info.sub_graph_block_sets[j]), std::move(ids)});
  }
  info.sub_graph_block_sets.clear();

  // The weight tensors point into the weights file, which the net space keeps mapped: a runtime copy of
  // the region would double the memory and never be read, whatever device the build names.
  record.runtime_config.keep_model = true;
  _createRuntime(record);
  if (!runtime_ || !runtime_->isInitialized()) return false;
  // From here the runtime owns the table block.
  auto* table = info.table_data.release();
  runtime_->table_data_ = table;
  runtime_->table_f16_to_f32_ = table;
  if (table != nullptr) {
    runtime_->table_gelu_f16_ = table + 0x40000;
    runtime_->table_silu_f16_ = table + 0x60000;
    runtime_->table_exp_f16_ = table + 0x80000;
  }
  intermediate_buffer_ = runtime_->intermediateBuffer();
  if (intermediate_buffer_ == nullptr) return false;
  intermediate_buffer_->startRequestMemory();

  if (!createSubGraphs(info)) return false;
  for (const auto& graph : sub_graphs_) graph_blocks_.push_back(cpuBlocks(graph->blockSet()));
  if (!intermediate_buffer_->finishRequestMemory()) return false;
  std::vector<int> no_shape;
  if (runtime_->copyBufferToDevice(info.weights_region, static_cast<size_t>(info.weights_size), true, nullptr,
                                   &no_shape, 0) != 0) {
    return false;
  }
  common_mem_block_set_ = info.common_block_set.release();
  if (common_mem_block_set_ == nullptr) {
    NOLK_LOGE("common_mem_block_set is nullptr.");
    return false;
  }
  input_ids_ = info.input_ids;
  // Room for every memory option's list, so that setting an option later allocates nothing.
  size_t longest = input_ids_.size();
  for (const OwnedBlockSet& owned : block_sets_) longest = std::max(longest, owned.input_ids.size());
  runtime_->kept_block_ids_.reserve(longest);
  runtime_->setMemoryOption(input_ids_.size() > 1, input_ids_);
  if (!allocCommonBlocks()) return false;
  sized_with_ = stepValuesOf(*runtime_);
  if (runtime_->isInitialized()) initialized_ = true;
  return initialized_;
}

bool MultiNetSpace::forward() {
  if (!initialized_) {
    NOLK_LOGE("NetSpace invalid!");
    return false;
  }
  if (!blocks_usable_) {
    NOLK_LOGE("memory blocks have no memory since the last failed resize.");
    return false;
  }
  if (sub_graphs_.empty()) {
    NOLK_LOGE("NetSpace has no sub-graph to run.");
    return false;
  }
  runtime_->beginForward();
  for (const auto& graph : sub_graphs_) {
    for (int32_t i = 0; i < graph->repeatCount(); ++i) {
      for (const auto& layer : graph->layers()) {
        layer->setOpIndex(i);
        if (layer->forward() != 0) {
          runtime_->endForward();
          return false;
        }
      }
    }
  }
  runtime_->endForward();
  return true;
}

void MultiNetSpace::layOut(void* region, size_t region_size) {
  region_ = region;
  region_size_ = region_size;
  for (const auto& blocks : graph_blocks_) {
    size_t offset = 0;
    for (MemBlock* block : blocks) {
      block->bind(static_cast<char*>(region_) + offset, align16(blockBytes(block)));
      offset += align16(blockBytes(block));
    }
  }
}

bool MultiNetSpace::allocCommonBlocks() {
  // A model without common blocks has nothing to allocate.
  if (!hasCpuBlocks(common_mem_block_set_)) return true;
  // Counted before the memory changes, so that nothing after the allocation can fail.
  std::vector<int64_t> bytes = cpuBlockBytes(common_mem_block_set_);
  if (runtime_->allocMemBlocks(common_mem_block_set_) != 0) return false;
  if (runtime_->alloc_enabled_) common_bytes_ = std::move(bytes);
  return true;
}

bool MultiNetSpace::resizeGraphs(FeatureMap* input, const std::vector<int>& dims) {
  reshape(input, dims);
  for (size_t i = 0; i < sub_graphs_.size(); ++i) {
    SubGraph& graph = *sub_graphs_[i];
    // The shape passes from the previous sub-graph's first output to this one's first input.
    if (i > 0 && !sub_graphs_[i - 1]->outputs().empty() && !graph.inputs().empty()) {
      FeatureMap* from = sub_graphs_[i - 1]->outputs().begin()->second;
      reshape(graph.inputs().begin()->second, from->dims_);
    }
    if (graph.resize() != 0) {
      intermediate_buffer_->releaseAllBuffer();
      return false;
    }
    for (MemBlock* block : graph_blocks_[i]) static_cast<CPUMemBlock*>(block)->size_reset_ = true;
  }
  return true;
}

size_t MultiNetSpace::regionBytes() const {
  size_t region_size = 0;
  for (const auto& blocks : graph_blocks_) {
    size_t total = 0;
    for (MemBlock* block : blocks) {
      const size_t bytes = blockBytes(block);
      total += align16(bytes);
      NOLK_LOGI("block size %zu , align size %zu", bytes, align16(bytes));
    }
    region_size = std::max(region_size, total);
  }
  return region_size;
}

MultiNetSpace::StepValues MultiNetSpace::stepValuesOf(const Runtime& runtime) {
  return {runtime.step_value0_, runtime.step_value1_, runtime.step_value2_,
          runtime.n_past_,      runtime.step_flag0_,  runtime.step_flag1_};
}

void MultiNetSpace::applyStepValues(const StepValues& values, Runtime& runtime) {
  runtime.step_value0_ = values.value0;
  runtime.step_value1_ = values.value1;
  runtime.step_value2_ = values.value2;
  runtime.n_past_ = values.n_past;
  runtime.step_flag0_ = values.flag0;
  runtime.step_flag1_ = values.flag1;
}

void MultiNetSpace::rollBack(FeatureMap* input, const Sizing& before) {
  applyStepValues(sized_with_, *runtime_);
  before.restore();
  // Layers never sized have no previous step to keep; those sized before are sized again for it, with
  // a new scratch plan (a failed layer resize dropped the plan).
  bool sized = false;
  if (sized_) {
    intermediate_buffer_->releaseAllBuffer();
    intermediate_buffer_->startRequestMemory();
    const std::vector<int> dims = input->dims_;
    sized = resizeGraphs(input, dims) && intermediate_buffer_->finishRequestMemory() && !before.outgrown();
    before.restore();
    if (!sized) NOLK_LOGE("layers cannot be sized again for the previous step.");
  }
  if (!sized) blocks_usable_ = false;
}

bool MultiNetSpace::resizeMemBlock(FeatureMap* input, const std::vector<int>& dims, bool realloc) {
  if (!initialized_) {
    NOLK_LOGE("NetSpace invalid!");
    return false;
  }
  if (common_mem_block_set_ == nullptr || input == nullptr || intermediate_buffer_ == nullptr) {
    NOLK_LOGE("common_mem_block_set_ %p or intermediate_buffer_ %p or input feature map is nullptr.",
              static_cast<void*>(common_mem_block_set_), static_cast<void*>(intermediate_buffer_));
    return false;
  }
  for (const auto& graph : sub_graphs_) {
    if (graph->blockSet() == nullptr) {
      NOLK_LOGE("mem_block_set_ %p is nullptr.", static_cast<void*>(graph->blockSet()));
      return false;
    }
  }
  bool memory_changing = false;
  std::unique_ptr<const Sizing> before;
  try {
    before = std::make_unique<const Sizing>(sub_graphs_, common_mem_block_set_);
    return resizeAndLayOut(input, dims, realloc, *before, memory_changing);
  } catch (...) {
    NOLK_LOG_CAUGHT("resizeMemBlock");
  }
  // Refused as a failing layer would be; what cannot be put back leaves the net unable to run.
  applyStepValues(sized_with_, *runtime_);
  if (before) {
    try {
      rollBack(input, *before);
    } catch (...) {
      before->restore();
      intermediate_buffer_->releaseAllBuffer();
      blocks_usable_ = false;
    }
  }
  if (memory_changing) blocks_usable_ = false;
  return false;
}

bool MultiNetSpace::resizeAndLayOut(FeatureMap* input, const std::vector<int>& dims, bool realloc,
                                    const Sizing& before, bool& memory_changing) {
  const std::vector<int> shape = dims;  // `dims` may be the input's own
  if (realloc) {
    for (const auto& graph : sub_graphs_) {
      recordMemBlockSizes(runtime_.get(), graph->blockSet(), device_type_, shape, input->id_);
    }
    intermediate_buffer_->releaseAllBuffer();
    intermediate_buffer_->startRequestMemory();
  }
  bool resized = resizeGraphs(input, shape);
  // A shape that keeps the blocks can still raise an operator's scratch need, and a failed resize may
  // have left no plan: plan the scratch again rather than let a forward run past it.
  const bool replan = resized && !realloc && (intermediate_buffer_->outgrown() || !blocks_usable_);
  if (replan) {
    NOLK_LOGI("Scratch memory outgrown, planning it again.");
    intermediate_buffer_->releaseAllBuffer();
    intermediate_buffer_->startRequestMemory();
    resized = resizeGraphs(input, shape);
  }
  if (!resized || ((realloc || replan) && !intermediate_buffer_->finishRequestMemory())) {
    rollBack(input, before);
    return false;
  }
  const size_t region_size = regionBytes();
  // The new region is taken before the old one goes, so a refusal keeps the previous step's data.
  std::unique_ptr<void, decltype(&std::free)> region(memalign(16, region_size == 0 ? 16 : region_size), &std::free);
  if (region == nullptr) {
    NOLK_LOGE("aligned alloc memory with %zu bytes failed", region_size);
    rollBack(input, before);
    return false;
  }
  // Without reallocation a common block must still fit the memory it has; one that grew past it is
  // reallocated rather than written past its end.
  runtime_->alloc_enabled_ = realloc || blocksOutgrown(common_mem_block_set_, common_bytes_);
  memory_changing = true;
  if (!allocCommonBlocks()) {
    intermediate_buffer_->releaseAllBuffer();
    NOLK_LOGE("Failed to reallocate memory for layer %d.", input->id_);
    rollBack(input, before);
    // The common blocks lost their memory with the failed allocation.
    blocks_usable_ = false;
    return false;
  }
  releaseSubGraphMemory();
  layOut(region.release(), region_size);
  sized_with_ = stepValuesOf(*runtime_);
  sized_ = true;
  blocks_usable_ = true;
  return true;
}

}  // namespace nolkllm
