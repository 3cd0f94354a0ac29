/*
 * Plans scratch regions as offsets from a cursor that moves forward by each request rounded up to
 * 16 bytes, while high_water_ keeps the furthest extent reached. reuseAllBuffer rewinds the cursor
 * so that later regions overlap earlier ones. finishRequestMemory allocates high_water_ bytes once
 * and hands each slot its address through its callback. Outside planning, requests only check
 * whether the plan still fits. releaseAllBuffer withdraws the regions and resets everything for a
 * new plan.
 */
#include "inference/core/intermediate_buffer.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {
constexpr size_t kAlign = 16;

// Example: 20 becomes 32 and 16 stays 16. The caller must keep bytes at or below SIZE_MAX - 15, or
// the sum wraps.
size_t roundUp16(size_t bytes) { return (bytes + kAlign - 1) & ~(kAlign - 1); }

// A request is planned only when its rounded end stays addressable.
bool validRequest(void** outer_ptr, size_t bytes, size_t cursor) {
  // Zero-byte requests and null slots are refused as well.
  return outer_ptr != nullptr && bytes != 0 && bytes <= SIZE_MAX - kAlign &&
         roundUp16(bytes) <= SIZE_MAX - cursor;
}
}  // namespace

void storeScratchPointer(void** slot, void* memory) { *slot = memory; }

IntermediateBuffer::IntermediateBuffer() = default;

IntermediateBuffer::~IntermediateBuffer() { freeChunk(); }

void IntermediateBuffer::freeChunk() {
  std::free(chunk_mem_);
  chunk_mem_ = nullptr;
}

// Only the two flags change. The cursor, high water mark and plan carry over, so planning again
// continues after the regions already planned.
void IntermediateBuffer::startRequestMemory() {
  requesting_ = true;
  outgrown_ = false;
}

void IntermediateBuffer::reuseAllBuffer() {
  if (requesting_) cursor_ = 0;
}

void IntermediateBuffer::advance(size_t bytes) {
  cursor_ += roundUp16(bytes);
  // The high water mark never shrinks until releaseAllBuffer, so the chunk also covers regions
  // that overlap or are abandoned.
  if (cursor_ > high_water_) high_water_ = cursor_;
}

void IntermediateBuffer::requestMemory(void** outer_ptr, size_t bytes, Callback callback) {
  if (!validRequest(outer_ptr, bytes, cursor_)) {
    NOLK_LOGE("requestMemory param error outer_ptr %p, bytes %zu", static_cast<void*>(outer_ptr), bytes);
    return;
  }
  if (!requesting_) {
    // A slot with no plan counts as 0 bytes, so any request from it marks the plan as outgrown.
    if (plannedBytes(outer_ptr) < bytes) outgrown_ = true;
    return;
  }
  // A slot planned twice keeps its first region, but the repeated request still takes room.
  plan_.emplace(outer_ptr, std::make_shared<Node>(Node{bytes, cursor_, callback}));
  advance(bytes);
}

void IntermediateBuffer::reallocMemory(void** outer_ptr, size_t bytes) {
  if (!validRequest(outer_ptr, bytes, cursor_)) {
    NOLK_LOGE("requestMemory param error outer_ptr %p, bytes %zu", static_cast<void*>(outer_ptr), bytes);
    return;
  }
  if (!requesting_) return;
  auto it = plan_.find(outer_ptr);
  if (it == plan_.end()) {
    NOLK_LOGE("this ponter %p is not in maps.", static_cast<void*>(outer_ptr));
    return;
  }
  // The old region is abandoned but still counts toward the high water mark.
  it->second->size = bytes;
  it->second->offset = cursor_;
  advance(bytes);
}

size_t IntermediateBuffer::plannedBytes(void** outer_ptr) const {
  const auto it = plan_.find(outer_ptr);
  return it == plan_.end() ? 0 : it->second->size;
}

bool IntermediateBuffer::finishRequestMemory() {
  // Outside planning the chunk already delivered stays in place.
  if (!requesting_) return true;
  // Re-planning without a release would otherwise lose the chunk still held.
  freeChunk();
  // An empty plan asks for 0 bytes, and memalign may return null for that; this is accepted below.
  chunk_mem_ = memalign(kAlign, high_water_);
  if (chunk_mem_ == nullptr && high_water_ != 0) {
    NOLK_LOGE("chunk_mem_ alloc failed!");
    return false;
  }
  // An empty plan may get no chunk at all.
  if (chunk_mem_ != nullptr) std::memset(chunk_mem_, 0, high_water_);
  for (auto& entry : plan_) {
    const Node& node = *entry.second;
    // Every offset plus its rounded size lies within high_water_, so each region sits inside the
    // chunk.
    if (node.callback != nullptr) node.callback(entry.first, static_cast<char*>(chunk_mem_) + node.offset);
  }
  requesting_ = false;
  return true;
}

void IntermediateBuffer::resetData() {
  // Clears the contents only; the regions and their slots stay delivered.
  if (chunk_mem_ != nullptr) std::memset(chunk_mem_, 0, high_water_);
}

void IntermediateBuffer::releaseAllBuffer() {
  for (auto& entry : plan_) {
    // Slots are cleared before the chunk is freed, so no slot is left pointing into freed memory.
    if (entry.second->callback != nullptr) entry.second->callback(entry.first, nullptr);
  }
  freeChunk();
  cursor_ = 0;
  high_water_ = 0;
  requesting_ = false;
  outgrown_ = false;
  plan_.clear();
}

}  // namespace nolkllm
