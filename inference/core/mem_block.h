// Memory blocks of a net's memory plan and the set that owns them. A block's size grows to the largest
// feature map placed in it; the runtime allocates and frees its data.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "nolk_build_config.h"
#include "nolk_export.h"

namespace nolkllm {

class NOLK_EXPORT MemBlock {
 public:
  virtual ~MemBlock() = default;
  // Grows the block for a feature map of this shape and data format; false (block unchanged) when the
  // shape cannot be placed.
  virtual bool resize(std::vector<int> shape, int data_format) = 0;
  // Gives the block its memory (or takes it away with null): what copies may touch is what it holds,
  // not what its planned size asks for.
  void bind(void* data, size_t bytes) {
    data_ = data;
    held_bytes_ = data != nullptr ? bytes : 0;
  }

  int size_ = 0;       // elements
  int elem_size_ = 0;  // bytes per element
  bool resized_ = true;
  void* data_ = nullptr;
  size_t held_bytes_ = 0;  // bytes behind data_
};

class NOLK_EXPORT CPUMemBlock : public MemBlock {
 public:
  explicit CPUMemBlock(int id = 0) : id_(id) {}
  bool resize(std::vector<int> shape, int data_format) override;

  int id_;
  // The next resize sets the size outright instead of growing it.
  bool size_reset_ = true;
};

class NOLK_EXPORT GPUMemBlock : public MemBlock {
 public:
  GPUMemBlock() { data_ = reinterpret_cast<void*>(-1); }
  bool resize(std::vector<int> shape, int data_format) override;

  std::vector<int> extent_{-1, -1};  // image width, height
};

// Bytes per element of a data-type code: 1..7 give 4, 2, 1, 2, 4, 1, 2; any other code 0.
int elementSize(int data_type);

// Elements a CPU block needs for a shape in a data format (channel blocks round the channel up).
// -1 when the count does not fit an int.
int64_t cpuBlockElementCount(const std::vector<int>& shape, int data_format);

class NOLK_EXPORT MemBlockSet {
 public:
  MemBlockSet() = default;
  ~MemBlockSet();
  MemBlockSet(const MemBlockSet&) = delete;
  MemBlockSet& operator=(const MemBlockSet&) = delete;

  // The set takes the block over.
  void insert(NOLKDeviceType device, MemBlock* block);
  // The first binding of a layer (or of a graph's layer) wins.
  void mapInsert(NOLKDeviceType device, int layer_id, MemBlock* block);
  void mapInsertForCommonBlock(NOLKDeviceType device, int graph_id, int layer_id, MemBlock* block);
  // The device's blocks in insertion order (none, logged, for a device without blocks). A reference,
  // so that a release can list them when no memory is left.
  const std::vector<MemBlock*>& find(NOLKDeviceType device);
  MemBlock* find(NOLKDeviceType device, int layer_id);
  MemBlock* findCommonBlock(NOLKDeviceType device, int graph_id, int layer_id);
  // Whether blocks were inserted (for the device); unlike find, silent when there are none.
  bool empty() const { return blocks_.empty(); }
  bool has(NOLKDeviceType device) const {
    const auto it = blocks_.find(device);
    return it != blocks_.end() && !it->second.empty();
  }
  // Every block of the device starts again from size 0.
  void resetAllBlockSize(NOLKDeviceType device);

 private:
  std::map<NOLKDeviceType, std::map<int, MemBlock*>> layer_blocks_;
  std::map<NOLKDeviceType, std::vector<MemBlock*>> blocks_;  // owned
  std::map<NOLKDeviceType, std::map<int, std::map<int, MemBlock*>>> common_blocks_;
};

}  // namespace nolkllm
