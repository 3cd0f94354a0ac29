// The DSP RPC shared-memory stand-in (libcdsprpc.so): the three calls the HTP backend resolves, plus a
// record of what it was asked, for tests.
#pragma once

#include <cstdint>

extern "C" {

// Memory shared with the NPU: `size` bytes from a memfd, mapped shared; null on failure.
void* rpcmem_alloc(int heap, uint32_t flags, int size);
// Releases memory from rpcmem_alloc; an unknown pointer is counted and ignored.
void rpcmem_free(void* p);
// Descriptor of memory from rpcmem_alloc, -1 for any other pointer.
int rpcmem_to_fd(void* p);

struct rpcmem_record {
  int last_heap;
  uint32_t last_flags;
  int last_size;
  int allocs, frees, bad_frees, live;
};
rpcmem_record rpcmem_stats();
}
