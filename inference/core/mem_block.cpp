/*
 * Sizes a net's memory blocks and keeps them per device. A CPU block counts elements, padding the
 * channel dimension up to whole groups in the blocked formats. A GPU block instead grows a
 * two-value image extent. The set deletes the blocks given to insert when it is destroyed, and
 * keeps separate lookups by layer id, and by graph id plus layer id, that point at those blocks.
 */
#include "inference/core/mem_block.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "inference/core/container.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {
constexpr int kFormatNC4HW4 = 1;
constexpr int kFormatNHWC = 2;
constexpr int kFormatNC8HW8 = 3;
constexpr int kFormatNCHW = 0;

// Rounds up for a positive divisor, e.g. ceilDiv(5, 4) = 2 and ceilDiv(8, 4) = 2.
int ceilDiv(int64_t a, int64_t b) { return static_cast<int>((a + b - 1) / b); }
}  // namespace

int elementSize(int data_type) {
  static const int kSizes[] = {4, 2, 1, 2, 4, 1, 2};
  // Any code outside 1..7, zero included, yields 0.
  return data_type >= 1 && data_type <= 7 ? kSizes[data_type - 1] : 0;
}

int64_t cpuBlockElementCount(const std::vector<int>& shape, int data_format) {
  if (data_format == kFormatNCHW || data_format == kFormatNHWC) return elementCount(shape, 1);
  // A format code outside the four known ones asks for a single element.
  if (data_format != kFormatNC4HW4 && data_format != kFormatNC8HW8) return 1;
  const int64_t width = data_format == kFormatNC4HW4 ? 4 : 8;
  // An empty shape in a blocked format still takes one whole channel group: 4 or 8 elements.
  if (shape.empty()) return width;
  std::vector<int> blocked(shape);
  // Only dimension 1 is rounded, to a count of channel groups. For example, {1, 5, 7, 7} in NC4HW4
  // becomes {1, 2, 7, 7}, and that count is then multiplied by 4.
  if (blocked.size() > 1) blocked[1] = ceilDiv(std::llabs(blocked[1]), width);
  const int64_t count = elementCount(blocked);
  // A negative count, or a padded total above INT_MAX, yields -1, which CPUMemBlock::resize
  // refuses.
  if (count < 0 || count * width > INT_MAX) return -1;
  return count * width;
}

bool CPUMemBlock::resize(std::vector<int> shape, int data_format) {
  const int64_t count = cpuBlockElementCount(shape, data_format);
  if (count < 0) {
    NOLK_LOGE("Cannot resize block %d to a shape of more than %d elements.", id_, INT_MAX);
    return false;
  }
  // After a reset the first resize sets the size outright, so the block can shrink. Later calls
  // only grow it: resizing to 100 and then to 60 leaves 100.
  if (size_reset_) {
    size_ = static_cast<int>(count);
    resized_ = true;
    size_reset_ = false;
  } else {
    size_ = std::max(size_, static_cast<int>(count));
  }
  return true;
}

bool GPUMemBlock::resize(std::vector<int> shape, int) {
  int64_t width;
  int64_t height;
  if (shape.size() == 4) {
    // For a 4-D shape, the width is dim 3 times the channel groups of 4 and the height is dim 2
    // times dim 0. For example, {1, 6, 8, 10} gives width 10 × 2 = 20 and height 8.
    width = static_cast<int64_t>(std::llabs(shape[3])) * ceilDiv(std::llabs(shape[1]), 4);
    height = static_cast<int64_t>(std::llabs(shape[2])) * std::llabs(shape[0]);
  } else if (shape.size() == 2) {
    width = std::llabs(shape[1]);
    // For a 2-D shape, dim 1 is the width and dim 0 is packed four rows per line: {9, 16} gives
    // width 16 and height 3.
    height = ceilDiv(std::llabs(shape[0]), 4);
  } else {
    NOLK_LOGE("Cannot resize feature to this shape which has %zu dims.", shape.size());
    return false;
  }
  // The extents are checked in 64 bits before being narrowed to int; a shape that fails leaves the
  // block unchanged.
  if (width > INT_MAX || height > INT_MAX) {
    NOLK_LOGE("Cannot resize feature to an extent beyond %d.", INT_MAX);
    return false;
  }
  // The extent starts at {-1, -1}, so the first resize sets it; after that it only grows.
  extent_[0] = std::max(extent_[0], static_cast<int>(width));
  extent_[1] = std::max(extent_[1], static_cast<int>(height));
  return true;
}

MemBlockSet::~MemBlockSet() {
  for (auto& entry : blocks_) {
    // Only the blocks held in blocks_, that is those given to insert, are deleted here; the layer
    // and common maps are not walked.
    for (MemBlock* block : entry.second) delete block;
  }
}

void MemBlockSet::insert(NOLKDeviceType device, MemBlock* block) { blocks_[device].push_back(block); }

void MemBlockSet::mapInsert(NOLKDeviceType device, int layer_id, MemBlock* block) {
  layer_blocks_[device].emplace(layer_id, block);
}

void MemBlockSet::mapInsertForCommonBlock(NOLKDeviceType device, int graph_id, int layer_id, MemBlock* block) {
  common_blocks_[device][graph_id].emplace(layer_id, block);
}

const std::vector<MemBlock*>& MemBlockSet::find(NOLKDeviceType device) {
  // A function-local static is used so that the returned reference stays valid after the call.
  static const std::vector<MemBlock*> kNone;
  auto it = blocks_.find(device);
  if (it == blocks_.end()) {
    NOLK_LOGE("Cannot find device type [%d] in set.", static_cast<int>(device));
    return kNone;
  }
  return it->second;
}

MemBlock* MemBlockSet::find(NOLKDeviceType device, int layer_id) {
  auto dev = layer_blocks_.find(device);
  if (dev == layer_blocks_.end()) {
    NOLK_LOGE("Cannot find device type [%d] in set.", static_cast<int>(device));
    return nullptr;
  }
  auto it = dev->second.find(layer_id);
  if (it == dev->second.end()) {
    // A layer missing on NOLK_GRAPH_RUNTIME returns null silently; on other devices it logs a
    // warning.
    if (device != NOLK_GRAPH_RUNTIME) NOLK_LOGW("Cannot find mem block for layer id [%d]", layer_id);
    return nullptr;
  }
  return it->second;
}

MemBlock* MemBlockSet::findCommonBlock(NOLKDeviceType device, int graph_id, int layer_id) {
  auto dev = common_blocks_.find(device);
  if (dev == common_blocks_.end()) {
    NOLK_LOGE("Cannot find device type [%d] in set.", static_cast<int>(device));
    return nullptr;
  }
  auto graph = dev->second.find(graph_id);
  if (graph == dev->second.end()) {
    // A missing graph is silent on NOLK_GRAPH_RUNTIME. A missing layer inside a found graph logs
    // an error on every device.
    if (device != NOLK_GRAPH_RUNTIME) NOLK_LOGE("Cannot find common mem block for graph id [%d]", graph_id);
    return nullptr;
  }
  auto it = graph->second.find(layer_id);
  if (it == graph->second.end()) {
    NOLK_LOGE("Cannot find common mem block for layer id [%d]", layer_id);
    return nullptr;
  }
  return it->second;
}

void MemBlockSet::resetAllBlockSize(NOLKDeviceType device) {
  auto it = blocks_.find(device);
  if (it == blocks_.end()) return;
  NOLK_LOGV("resetAllBlockSize size %zu", it->second.size());
  // Only size_ is cleared. The flags and the GPU extents stay as they are, so a CPU block whose
  // reset flag is off grows again from 0 on its next resize.
  for (MemBlock* block : it->second) block->size_ = 0;
}

}  // namespace nolkllm
