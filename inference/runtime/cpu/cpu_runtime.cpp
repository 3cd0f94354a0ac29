#include "inference/runtime/cpu/cpu_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "inference/core/nolk_log.h"
#include "inference/runtime/cpu/cpu_cores.h"

namespace nolkllm {

int global_cpu_count = -1;

int checkCPUCount(const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    NOLK_LOGE("Unable to open /proc/cpuinfo, check failed!");
    return -1;
  }
  // A line longer than the buffer arrives in pieces; each piece is judged on its own.
  char line[1024];
  int count = 0;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    if (std::strncmp(line, "processor", 9) == 0) ++count;
  }
  std::fclose(file);
  return count == 0 ? -1 : count;
}

CPURuntime::CPURuntime()
    : cpu_mem_util_(new CPUMemoryUtil()), time_profiling_(std::make_shared<CPUTimeProfilng>()) {}

CPURuntime::~CPURuntime() {
  if (cpu_mem_util_ != nullptr && !weights_in_place_) cpu_mem_util_->freeMemory(weight_buffer_);
  weight_buffer_ = nullptr;
  weight_base_ = nullptr;
  std::free(fp32_weights_);
  delete cpu_mem_util_;
  time_profiling_.reset();
}

int CPURuntime::_getNumThreads(int power_mode) {
  return selectCoreThreads(power_mode, global_cpu_count, processCpuRanking(), processCoreSelectionEnv());
}

// The operations below belong to the CPU runtime's memory and operator services, which are not part of
// this build yet: they refuse, so a net cannot run on a half-made runtime.
int CPURuntime::copyBufferToDevice(const void*, size_t, bool, FeatureMap*, std::vector<int>*, int) { return -4; }

int CPURuntime::copyBufferToHost(FeatureMap*, void*, int, int, int) { return -4; }

namespace {

size_t blockBytes(const MemBlock* block) {
  return static_cast<size_t>(std::max(block->size_, 0)) * static_cast<size_t>(std::max(block->elem_size_, 0));
}

}  // namespace

int CPURuntime::allocMemBlocks(MemBlockSet* set) {
  // The engine's resize path turns allocation off when it only needs the new sizes.
  if (!alloc_enabled_) return 0;
  if (set == nullptr || cpu_mem_util_ == nullptr) return -4;
  const std::vector<MemBlock*> blocks = set->find(NOLK_ARM_CPU);
  if (blocks.empty()) return -4;
  return all_in_one_ ? allocAllInOne(blocks) : allocOneByOne(set, blocks);
}

// One zeroed allocation for all blocks, each block starting on a 16-byte boundary.
int CPURuntime::allocAllInOne(const std::vector<MemBlock*>& blocks) {
  size_t total = 0;
  for (const MemBlock* block : blocks) {
    const size_t bytes = blockBytes(block);
    NOLK_LOGI("block size %zu , align size %zu", bytes, alignedSize(bytes));
    total += alignedSize(bytes);
  }
  // The first block holds the previous single allocation; the others only point into it.
  cpu_mem_util_->freeMemory(blocks[0]->data_);
  for (MemBlock* block : blocks) block->data_ = nullptr;
  auto* memory = static_cast<char*>(cpu_mem_util_->allocMemory(total));
  if (memory == nullptr) {
    NOLK_LOGE_F("allocMemBlocks", "allocMemBlocks alloc total memory [%zu] failed.", total);
    return -4;
  }
  size_t offset = 0;
  for (MemBlock* block : blocks) {
    block->data_ = memory + offset;
    offset += alignedSize(blockBytes(block));
  }
  return 0;
}

// One zeroed allocation per block. Blocks recorded in recorded_memblock_sizes, except the input being
// resized, keep their recorded contents across the reallocation.
int CPURuntime::allocOneByOne(MemBlockSet* set, const std::vector<MemBlock*>& blocks) {
  std::map<int, int> kept_layer_of_block;  // block index -> layer id
  for (const auto& recorded : recorded_memblock_sizes) {
    auto* block = static_cast<CPUMemBlock*>(set->find(NOLK_ARM_CPU, recorded.first));
    if (block != nullptr) kept_layer_of_block[block->id_] = recorded.first;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    MemBlock* block = blocks[i];
    const auto kept = kept_layer_of_block.find(static_cast<int>(i));
    // A block without data yet has nothing to keep.
    const bool keep = kept != kept_layer_of_block.end() && kept->second != resized_layer_id_ && block->data_ != nullptr;
    if (!keep) {
      cpu_mem_util_->freeMemory(block->data_);
      block->data_ = nullptr;
    }
    const size_t bytes = blockBytes(block);
    void* memory = cpu_mem_util_->allocMemory(bytes);
    if (memory == nullptr) {
      NOLK_LOGE_F("allocMemBlocks", "allocMemBlocks %d alloc memory [%d] failed.", static_cast<int>(i), block->size_);
      return -4;
    }
    if (!keep) {
      NOLK_LOGI("allocMemBlocks %d dividedly alloc memory %d success.", static_cast<int>(i), static_cast<int>(bytes));
      block->data_ = memory;
      continue;
    }
    const size_t copy_bytes =
        static_cast<size_t>(std::max(recorded_memblock_sizes[kept->second], 0)) * static_cast<size_t>(block->elem_size_);
    if (bytes < copy_bytes) {
      // The block keeps its old data rather than losing it.
      NOLK_LOGE_F("allocMemBlocks", "found copy length %d is larger than current memory size %d.",
                  static_cast<int>(copy_bytes), static_cast<int>(bytes));
      cpu_mem_util_->freeMemory(memory);
      return -1;
    }
    std::memcpy(memory, block->data_, copy_bytes);
    cpu_mem_util_->freeMemory(block->data_);
    block->data_ = memory;
  }
  return 0;
}

int CPURuntime::releaseMemBlocks(MemBlockSet* set) {
  if (set == nullptr || cpu_mem_util_ == nullptr) return -4;
  const std::vector<MemBlock*> blocks = set->find(NOLK_ARM_CPU);
  if (blocks.empty()) return -4;
  if (all_in_one_) {
    cpu_mem_util_->freeMemory(blocks[0]->data_);  // the single allocation
  } else {
    for (MemBlock* block : blocks) cpu_mem_util_->freeMemory(block->data_);
  }
  for (MemBlock* block : blocks) block->data_ = nullptr;
  return 0;
}

Operator* CPURuntime::create(std::vector<FeatureMap*>&, std::vector<FeatureMap*>&, std::vector<Tensor*>&,
                             LayerInfo*) {
  return nullptr;
}

void CPURuntime::setMemoryOption(bool multi, const std::vector<int>& list) {
  Runtime::setMemoryOption(multi, list);
  all_in_one_ = !multi;
}

Runtime* CPURuntimeCreator::create(const RuntimeConfig& config) const {
  NOLK_LOGD("CPURuntimeCreator::create");
  auto* runtime = new CPURuntime();
  runtime->data_format_ = config.data_format;
  runtime->data_type_ = config.data_type;
  runtime->llm_compute_type_ = config.llm_compute_type;
  runtime->framework_id_ = config.framework_id;
  runtime->quant_type_ = config.quant_type;
  runtime->neon_dotprod_ = config.neon_dotprod;
  runtime->max_sqlen_ = config.max_seq_len;
  // A failed selection (-1) or a cap of 0 leaves one thread; creation never fails for either.
  const int selected = runtime->_getNumThreads(config.power_mode);
  runtime->num_threads_ = std::max(1, std::min(selected, config.num_threads));
  runtime->initialized_ = true;
  runtime->weights_in_place_ = config.keep_model;
  if (!runtime->isInitialized()) {
    delete runtime;
    return nullptr;
  }
  return runtime;
}

}  // namespace nolkllm
