// Shared-memory stand-in of the DSP RPC library: rpcmem allocations are memfds mapped shared, so the
// HTP simulator reaches them through their descriptors like real ION buffers. Every allocation is
// recorded (heap id, flags, size) for tests.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "base/utils/entry_guard.h"
#include "base/utils/never_destroyed.h"
#include "cdsprpc/rpcmem_record.h"
#include "core/sim_state.h"

namespace {

struct Allocation {
  int fd;
  size_t size;
};

// Neither the lock nor the list is made on the heap: the HTP environment loads and unloads this library
// with each backend set-up, and heap state made at each load would be lost at each unload. Neither is
// torn down either: a caller may come during static destruction.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::map<void*, Allocation>& allocations() {
  static nolkutil::NeverDestroyed<std::map<void*, Allocation>> m;
  return m.get();
}

rpcmem_record& record() {
  static rpcmem_record r{};
  return r;
}

// The shared mapping of a new memfd of `size` bytes, or null.
void* map_new(int size, int* fd_out) {
  int fd = memfd_create("rpcmem", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  void* p = ftruncate(fd, size) == 0
                ? mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  if (p == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  *fd_out = fd;
  return p;
}

}  // namespace

// Like the library stood in for, a failure is a null return, never an exception.
extern "C" __attribute__((visibility("default"))) void* rpcmem_alloc(int heap, uint32_t flags, int size) {
  std::lock_guard<std::mutex> guard(lock());
  record().last_heap = heap;
  record().last_flags = flags;
  record().last_size = size;
  ++record().allocs;
  return nolkguard::guarded("rpcmem_alloc", static_cast<void*>(nullptr), [&]() -> void* {
    if (size <= 0 || npu_sim::take_fault("rpcmem_alloc")) return nullptr;
    int fd = -1;
    void* p = map_new(size, &fd);
    if (!p) return nullptr;
    bool listed = false;
    try {
      allocations()[p] = {fd, static_cast<size_t>(size)};
      listed = true;
      npu_sim::record_heap_buffer(fd, "rpcmem", static_cast<uint64_t>(size));
    } catch (...) {
      if (listed) allocations().erase(p);
      munmap(p, static_cast<size_t>(size));
      close(fd);
      throw;
    }
    return p;
  }, npu_sim::fail_entry);
}

extern "C" __attribute__((visibility("default"))) void rpcmem_free(void* p) {
  std::lock_guard<std::mutex> guard(lock());
  auto it = allocations().find(p);
  if (it == allocations().end()) {
    ++record().bad_frees;
    return;
  }
  ++record().frees;
  npu_sim::forget_heap_buffer(it->second.fd);
  munmap(p, it->second.size);
  close(it->second.fd);
  allocations().erase(it);
}

extern "C" __attribute__((visibility("default"))) int rpcmem_to_fd(void* p) {
  std::lock_guard<std::mutex> guard(lock());
  auto it = allocations().find(p);
  return it == allocations().end() ? -1 : it->second.fd;
}

extern "C" __attribute__((visibility("default"))) rpcmem_record rpcmem_stats() {
  std::lock_guard<std::mutex> guard(lock());
  rpcmem_record r = record();
  r.live = static_cast<int>(allocations().size());
  return r;
}
