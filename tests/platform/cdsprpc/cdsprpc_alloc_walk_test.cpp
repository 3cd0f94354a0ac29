// rpcmem walked over each of its allocations, one failing and then every one from there on: a request
// is granted or answered with null and its line, never with an exception, and a refused one keeps no
// mapping, descriptor or record. The first request of the process makes the library's state, so the
// walk of rpcmem_alloc comes first in this program.
#include <gtest/gtest.h>

#include "cdsprpc/rpcmem_record.h"
#include "npu_sim/sim_control.h"
#include "tests/support/alloc_walk.h"
#include "tests/support/process_census.h"

namespace {

using nolktest::AllocWalk;
using nolktest::walkAllocationsInBothModes;

TEST(RpcmemWalk, AllocationIsGrantedOrRefusedWithItsLine) {
  void* p = nullptr;
  const int fds = nolktest::open_fd_count();
  AllocWalk w;
  w.call = "rpcmem_alloc";
  w.run = [&] { return (p = rpcmem_alloc(25, 1, 4096)) ? 0 : 1; };
  w.refusal_lines = {"rpcmem_alloc: out of memory"};
  w.on_success = [&] {
    EXPECT_GT(rpcmem_to_fd(p), 0);
    rpcmem_free(p);
  };
  w.afterwards = [&] {
    EXPECT_EQ(rpcmem_stats().live, 0);
    EXPECT_EQ(nolktest::open_fd_count(), fds);
  };
  walkAllocationsInBothModes(w);
}

TEST(RpcmemWalk, LookupAndReleaseAllocateNothing) {
  void* p = nullptr;
  int fd = -1;
  AllocWalk lookup;
  lookup.call = "rpcmem_to_fd";
  lookup.prepare = [&] { ASSERT_NE(p = rpcmem_alloc(25, 1, 4096), nullptr); };
  lookup.run = [&] { return (fd = rpcmem_to_fd(p)) > 0 ? 0 : 1; };
  lookup.afterwards = [&] {
    EXPECT_TRUE(npu_sim::heap_buffer(fd, nullptr));
    rpcmem_free(p);
  };
  lookup.allocates_nothing = true;
  walkAllocationsInBothModes(lookup);

  AllocWalk release = lookup;
  release.call = "rpcmem_free";
  release.run = [&] {
    rpcmem_free(p);
    return 0;
  };
  release.afterwards = [&] { EXPECT_EQ(rpcmem_stats().live, 0); };
  walkAllocationsInBothModes(release);
}

}  // namespace
