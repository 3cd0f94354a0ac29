// Input memory for assembly kernel tests: the bytes end exactly where an inaccessible page begins (or,
// with Guard::kBefore, start exactly where one ends), so a read one byte outside them faults. With the
// guard after, the start is as aligned as the size is: a multiple of 16 bytes starts 16-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nolktest {

enum class Guard { kAfter, kBefore };

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t bytes, Guard side = Guard::kAfter);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return bytes_; }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(data_);
  }
  // Makes the bytes read-only, so a kernel that writes its input faults as well.
  void seal();

 private:
  uint8_t* map_ = nullptr;
  size_t map_bytes_ = 0;
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
  size_t data_pages_offset_ = 0;
  size_t data_pages_bytes_ = 0;
};

}  // namespace nolktest
