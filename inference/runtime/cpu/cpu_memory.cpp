#include "inference/runtime/cpu/cpu_memory.h"

#include <cstddef>
#include <cstdlib>

#include "base/log/nolk_log.h"

namespace nolkllm {

// calloc's memory is aligned for every fundamental type, and pages it maps fresh for a large request are
// not written: a block larger than the net uses (as a model may declare) costs nothing until touched.
static_assert(alignof(std::max_align_t) >= CPUMemoryUtil::kAlignment, "calloc must give aligned memory");

void* CPUMemoryUtil::allocMemory(size_t bytes) const {
  void* memory = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (memory == nullptr) NOLK_LOGE("aligned alloc memory with %zu bytes failed", bytes);
  return memory;
}

void CPUMemoryUtil::freeMemory(void* memory) const { std::free(memory); }

}  // namespace nolkllm
