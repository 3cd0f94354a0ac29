/*
 * Wraps the heap allocator and the dma-buf descriptors of the NPU wrapper library. bind sets up a
 * buffer, then alloc, map, unmap and close are each reached through the wrapper functions or
 * POSIX. The destructor repeats unmap and close, so a buffer dropped part-way through setup gives
 * back its mapping and descriptor.
 */
#include "llm_backend/apu/dmabuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

const char kDmaHeapCached[] = "mtk_mm";
const char kDmaHeapUncached[] = "mtk_mm-uncached";

DmaBufAllocator::DmaBufAllocator() {
  handle_ = nolk_CreateDmabufHeapBufferAllocator();
  // created_ ends true only when the wrapper library returned a non-null allocator.
  created_ = true;
  if (!handle_) {
    QEL_LOGE("create allocator fail.");
    created_ = false;
  }
}

DmaBufAllocator::~DmaBufAllocator() {
  if (handle_) nolk_FreeDmabufHeapBufferAllocator(handle_);
  handle_ = nullptr;
}

void DmaBuffer::bind(void* allocator) {
  // bind resets every field, so it also gives a fresh start to a buffer bound before.
  mapped_ = nullptr;
  length_ = 0;
  allocator_ = allocator;
  fd_ = -1;
  valid_ = true;
  if (!allocator) {
    QEL_LOGE("allocator is null.");
    valid_ = false;
  }
}

DmaBuffer::~DmaBuffer() {
  unmap();
  close();
}

int DmaBuffer::alloc(const char* heap, size_t size) {
  // length_ is set before the validity check; unmap() later uses it as the size to unmap.
  length_ = size;
  if (!valid_) {
    QEL_LOGE("alloc is null cannot alloc dmabufheap.");
    return -1;
  }
  fd_ = nolk_DmabufHeapAlloc(allocator_, heap, size, 0, 0);
  // Descriptor 0 counts as a failure, as in close().
  if (fd_ > 0) return 0;
  QEL_LOGE("alloc dmabuf from dmabufheap fail.");
  return -1;
}

int DmaBuffer::map(size_t length) {
  if (fd_ <= 0) {
    QEL_LOGE("cannot map buffer, fd = %d", fd_);
    return -1;
  }
  void* addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (addr == MAP_FAILED) {
    QEL_LOGE("map dma buffer fail.");
    return -1;
  }
  mapped_ = addr;
  return 0;
}

void DmaBuffer::unmap() {
  if (mapped_ && length_ != 0) {
    munmap(mapped_, length_);
    mapped_ = nullptr;
  }
}

void DmaBuffer::close() {
  // Only descriptors of 1 or more are closed, and -1 marks the buffer closed so a second close()
  // does nothing.
  if (fd_ >= 1) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace qel
