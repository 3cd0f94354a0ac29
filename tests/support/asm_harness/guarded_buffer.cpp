/*
 * Maps the data pages plus one extra page, makes that extra page inaccessible and places the
 * buffer flush against it, on the side chosen by `side`. seal() can later make the data pages
 * read-only, and the destructor unmaps the whole mapping, guard page included.
 */
#include "tests/support/asm_harness/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace nolktest {

GuardedBuffer::GuardedBuffer(size_t bytes, Guard side) : bytes_(bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds the size up to whole pages: with 4096-byte pages, 5000 bytes need 8192.
  data_pages_bytes_ = (bytes + page - 1) / page * page;
  map_bytes_ = data_pages_bytes_ + page;
  void* map = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::runtime_error("GuardedBuffer: mmap failed");
  map_ = static_cast<uint8_t*>(map);
  uint8_t* guard = side == Guard::kAfter ? map_ + data_pages_bytes_ : map_;
  if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("GuardedBuffer: mprotect failed");
  data_pages_offset_ = side == Guard::kAfter ? 0 : page;
  // With kAfter the buffer starts `bytes` before the guard page, so 5000 bytes start at offset
  // 3192 of the data pages. With kBefore it starts right where the guard page ends.
  data_ = side == Guard::kAfter ? guard - bytes : guard + page;
  // Bytes of the data pages outside the buffer hold a pattern rather than zeros.
  std::memset(map_ + data_pages_offset_, 0xC3, data_pages_bytes_);
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, map_bytes_); }

void GuardedBuffer::seal() {
  // A zero-byte buffer has no data pages, so there is nothing to protect.
  if (data_pages_bytes_ > 0) mprotect(map_ + data_pages_offset_, data_pages_bytes_, PROT_READ);
}

}  // namespace nolktest
