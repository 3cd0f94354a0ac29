#include "inference/runtime/cpu/cpu_memory.h"

#include <cstdlib>
#include <cstring>

#include "base/log/nolk_log.h"

namespace nolkllm {

void* CPUMemoryUtil::allocMemory(size_t bytes) const {
  void* memory = nullptr;
  if (posix_memalign(&memory, kAlignment, bytes == 0 ? 1 : bytes) != 0) {
    NOLK_LOGE("aligned alloc memory with %zu bytes failed", bytes);
    return nullptr;
  }
  std::memset(memory, 0, bytes);
  return memory;
}

void CPUMemoryUtil::freeMemory(void* memory) const { std::free(memory); }

}  // namespace nolkllm
