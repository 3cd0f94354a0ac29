// Scratch memory of one graph's operators, planned first and then carved out of a single chunk.
// Operators request regions while the graph is built or resized, handing over the address of the
// pointer member that is to receive the region; finishRequestMemory allocates one 16-byte-aligned
// chunk for the whole plan and delivers every region through its callback.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "nolk_export.h"

namespace nolkllm {

class NOLK_EXPORT IntermediateBuffer {
 public:
  using Callback = void (*)(void** slot, void* memory);

  struct Node {
    size_t size;    // bytes as requested, before rounding
    size_t offset;  // start of the region within the chunk, a multiple of 16
    Callback callback;
  };

  IntermediateBuffer();
  ~IntermediateBuffer();
  IntermediateBuffer(const IntermediateBuffer&) = delete;
  IntermediateBuffer& operator=(const IntermediateBuffer&) = delete;

  void startRequestMemory();
  // Later requests overlap the regions planned so far (only while planning).
  void reuseAllBuffer();
  // Outside planning a request changes nothing, but one that needs more than its slot was given
  // marks the plan as outgrown: the net must plan again before the requester runs.
  void requestMemory(void** outer_ptr, size_t bytes, Callback callback);
  // Moves an already planned slot to the cursor with a new size; its callback stays.
  void reallocMemory(void** outer_ptr, size_t bytes);
  // Allocates the chunk and delivers the regions in ascending slot-address order. False when the chunk
  // cannot be allocated: nothing is delivered and the buffer stays in planning mode.
  bool finishRequestMemory();
  void resetData();
  // Withdraws every delivered region (callbacks get null), frees the chunk and forgets the plan.
  void releaseAllBuffer();

  bool requesting() const { return requesting_; }
  bool outgrown() const { return outgrown_; }
  // Bytes planned for a slot; 0 for a slot without a plan.
  size_t plannedBytes(void** outer_ptr) const;
  const void* chunk() const { return chunk_mem_; }
  size_t chunkSize() const { return high_water_; }

 private:
  void advance(size_t bytes);
  void freeChunk();

  size_t cursor_ = 0;
  size_t high_water_ = 0;
  void* chunk_mem_ = nullptr;
  bool requesting_ = false;
  bool outgrown_ = false;
  std::map<void**, std::shared_ptr<Node>> plan_;
};

// The usual callback: stores the region into the requester's slot.
NOLK_EXPORT void storeScratchPointer(void** slot, void* memory);

}  // namespace nolkllm
