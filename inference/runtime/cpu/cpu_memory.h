// Memory of the CPU runtime's weights and blocks: 16-byte aligned and zero-filled, so every block can
// be read with vector loads and channel padding starts at zero.
#pragma once

#include <cstddef>

namespace nolkllm {

class CPUMemoryUtil {
 public:
  static constexpr size_t kAlignment = 16;

  // Zero-filled memory of `bytes` bytes (at least one), or null after logging the failure.
  void* allocMemory(size_t bytes) const;
  void freeMemory(void* memory) const;
};

// `bytes` rounded up to the alignment.
inline size_t alignedSize(size_t bytes) {
  return (bytes + CPUMemoryUtil::kAlignment - 1) / CPUMemoryUtil::kAlignment * CPUMemoryUtil::kAlignment;
}

}  // namespace nolkllm
