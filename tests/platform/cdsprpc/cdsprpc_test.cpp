// rpcmem on memfds: shared memory visible through its descriptor, recorded for the simulator.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "cdsprpc/rpcmem_record.h"
#include "npu_sim/sim_control.h"

namespace {

TEST(Rpcmem, AllocationIsSharedThroughItsDescriptor) {
  rpcmem_record before = rpcmem_stats();
  void* p = rpcmem_alloc(25, 1, 256);
  ASSERT_NE(p, nullptr);
  rpcmem_record r = rpcmem_stats();
  EXPECT_EQ(r.last_heap, 25);
  EXPECT_EQ(r.last_flags, 1u);
  EXPECT_EQ(r.last_size, 256);
  EXPECT_EQ(r.live, before.live + 1);
  int fd = rpcmem_to_fd(p);
  ASSERT_GT(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 256);
  // A second mapping of the descriptor sees what the first wrote.
  std::memcpy(p, "shared", 6);
  void* q = mmap(nullptr, 256, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(q, MAP_FAILED);
  EXPECT_EQ(std::memcmp(q, "shared", 6), 0);
  munmap(q, 256);
  npu_sim::HeapBuffer b;
  ASSERT_TRUE(npu_sim::heap_buffer(fd, &b));
  EXPECT_EQ(b.heap, "rpcmem");
  rpcmem_free(p);
  EXPECT_EQ(rpcmem_stats().live, before.live);
  EXPECT_FALSE(npu_sim::heap_buffer(fd, nullptr));
}

TEST(Rpcmem, RefusesBadRequestsAndUnknownPointers) {
  EXPECT_EQ(rpcmem_alloc(25, 1, 0), nullptr);
  EXPECT_EQ(rpcmem_alloc(25, 1, -128), nullptr);
  npu_sim::fail_next("rpcmem_alloc", 1, 1);
  EXPECT_EQ(rpcmem_alloc(25, 1, 128), nullptr);
  int x = 0;
  EXPECT_EQ(rpcmem_to_fd(&x), -1);
  int bad = rpcmem_stats().bad_frees;
  rpcmem_free(&x);
  EXPECT_EQ(rpcmem_stats().bad_frees, bad + 1);
}

}  // namespace
