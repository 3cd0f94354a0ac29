// The simulator reaches every buffer through its own mapping of the descriptor, never through the
// address the caller passes, so a wrong descriptor or offset shows up as wrong data or a failed check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace npu_sim {

class FdMapping {
 public:
  FdMapping() = default;
  ~FdMapping();
  FdMapping(FdMapping&& other) noexcept;
  FdMapping& operator=(FdMapping&&) = delete;
  FdMapping(const FdMapping&) = delete;

  // Maps the whole file behind `fd` read-write and shared. False (with `size` 0) when fd is invalid.
  bool map(int fd);
  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Size of the file behind `fd`, or -1.
int64_t fd_size(int fd);

}  // namespace npu_sim
