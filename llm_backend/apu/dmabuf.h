// Dma-bufs shared by the APU and the CPU without copies. The heap allocator lives in the NPU wrapper
// library; a buffer is released by unmap(), close(), then delete, and the allocator after its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel {

// Heap for graph outputs the CPU reads back.
extern const char kDmaHeapCached[];
// Heap for everything else.
extern const char kDmaHeapUncached[];

class DmaBufAllocator {
 public:
  DmaBufAllocator();
  ~DmaBufAllocator();
  DmaBufAllocator(const DmaBufAllocator&) = delete;
  DmaBufAllocator& operator=(const DmaBufAllocator&) = delete;

  bool created() const { return created_; }
  // Null when the wrapper library gave no allocator; buffers bound to it are invalid.
  void* handle() const { return handle_; }

 private:
  bool created_ = false;
  void* handle_ = nullptr;
};

class DmaBuffer {
 public:
  DmaBuffer() = default;
  // Unmaps and closes what is left, so a buffer given up after a failed step keeps no descriptor.
  ~DmaBuffer();
  DmaBuffer(const DmaBuffer&) = delete;
  DmaBuffer& operator=(const DmaBuffer&) = delete;

  // Run once right after construction; a null allocator leaves the buffer invalid.
  void bind(void* allocator);
  // 0, or -1 when the buffer is invalid or the heap gave no descriptor above 0. Records `size` either way.
  int alloc(const char* heap, size_t size);
  // Maps `length` bytes read-write and shared; 0 or -1.
  int map(size_t length);
  void* data() const { return mapped_; }
  void unmap();
  // Never closes descriptor 0.
  void close();
  bool supportsFileBackend() const { return false; }

  bool valid() const { return valid_; }
  int fd() const { return fd_; }
  size_t length() const { return length_; }

 private:
  bool valid_ = false;
  int fd_ = -1;
  void* mapped_ = nullptr;
  size_t length_ = 0;
  void* allocator_ = nullptr;
};

// A buffer's bytes as the 2-byte elements the graphs take.
inline uint16_t* u16(const DmaBuffer& b) { return static_cast<uint16_t*>(b.data()); }
inline uint16_t* u16(const std::unique_ptr<DmaBuffer>& b) { return u16(*b); }

}  // namespace qel
