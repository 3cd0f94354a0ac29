// Test-only rpcmem library: plain heap memory with made-up descriptors, recording every call so tests
// see what the ION environment asked of the platform. Built once whole and once without rpcmem_to_fd.
#pragma once

#include <cstdint>

extern "C" {

struct rpcmem_probe_record {
  int allocs;
  int frees;
  int last_heap;
  uint32_t last_flags;
  int last_size;
  bool fail_alloc;  // the next allocations return null
  bool no_fd;       // rpcmem_to_fd answers -1
};

rpcmem_probe_record* rpcmem_probe();
}
