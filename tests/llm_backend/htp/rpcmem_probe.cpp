/*
 * Stands in for the platform rpcmem library. Every call is counted in one process-wide record that
 * tests read through rpcmem_probe(), and allocations are plain malloc memory.
 */
#include "rpcmem_probe.h"

#include <cstdlib>

#define PROBE_API extern "C" __attribute__((visibility("default")))

namespace {
rpcmem_probe_record g_record{};
}  // namespace

PROBE_API rpcmem_probe_record* rpcmem_probe() { return &g_record; }

PROBE_API void* rpcmem_alloc(int heap, uint32_t flags, int size) {
  ++g_record.allocs;
  g_record.last_heap = heap;
  g_record.last_flags = flags;
  g_record.last_size = size;
  // The call and its arguments are recorded even when it returns null. A refused or non-positive
  // size never reaches malloc.
  return g_record.fail_alloc || size <= 0 ? nullptr : std::malloc(static_cast<size_t>(size));
}

PROBE_API void rpcmem_free(void* p) {
  ++g_record.frees;
  std::free(p);
}

#ifndef RPCMEM_PROBE_WITHOUT_TO_FD
PROBE_API int rpcmem_to_fd(void* p) { return g_record.no_fd ? -1 : 40; }
#endif
