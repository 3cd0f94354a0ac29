/*
 * Wraps an mmap of a descriptor's whole file as a shared read-write view that the destructor
 * unmaps, with fd_size reading the length through fstat.
 */
#include "core/fd_mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>

namespace npu_sim {

FdMapping::~FdMapping() {
  if (data_) munmap(data_, size_);
}

// The moved-from object is emptied so that only one destructor unmaps the region.
FdMapping::FdMapping(FdMapping&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

bool FdMapping::map(int fd) {
  int64_t size = fd_size(fd);
  if (size <= 0) return false;
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<uint8_t*>(p);
  size_ = static_cast<uint64_t>(size);
  return true;
}

int64_t fd_size(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

}  // namespace npu_sim
