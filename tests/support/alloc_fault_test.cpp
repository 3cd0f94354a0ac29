// The allocation-failure seam itself: what it counts, what it fails, and what it passes through.
#include "tests/support/alloc_fault.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace nolktest {
namespace {

// Kept out of line so the compiler cannot pair and drop the allocation.
__attribute__((noinline)) void* cAllocation(int kind) {
  void* p = nullptr;
  switch (kind) {
    case 0: return std::malloc(64);
    case 1: return std::calloc(4, 16);
    case 2: return std::realloc(nullptr, 64);
    case 3: return posix_memalign(&p, 64, 64) == 0 ? p : nullptr;
    default: return aligned_alloc(64, 64);
  }
}

TEST(AllocFault, FailsTheNthAllocationOfEachKind) {
  for (int kind = 0; kind < 5; ++kind) {
    AllocFault fault(2);
    void* first = cAllocation(kind);
    void* second = cAllocation(kind);
    void* third = cAllocation(kind);
    EXPECT_NE(first, nullptr) << kind;
    EXPECT_EQ(second, nullptr) << kind;
    EXPECT_NE(third, nullptr) << kind;
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(fault.count(), 3);
    std::free(first);
    std::free(third);
  }
  {
    AllocFault fault(1);
    EXPECT_THROW(std::make_unique<std::string>("x"), std::bad_alloc);
  }
  // Only the first allocation fails: the nothrow form needs a fault of its own.
  AllocFault fault(1);
  EXPECT_EQ(new (std::nothrow) int(1), nullptr);
}

TEST(AllocFault, FromThenOnFailsEveryLaterAllocation) {
  AllocFault fault(2, FaultMode::kFromThenOn);
  std::unique_ptr<int> kept(new int(1));
  for (int i = 0; i < 3; ++i) EXPECT_THROW(new int(2), std::bad_alloc);
  EXPECT_EQ(fault.count(), 4);
}

TEST(AllocFault, CountsTheArmingThreadUnlessToldOtherwise) {
  auto allocateOnAnotherThread = [] { std::thread([] { delete new int(1); }).join(); };
  // The thread's own start-up allocations on the arming thread are counted; its body's are not.
  long own = countAllocations(allocateOnAnotherThread);
  long every = countAllocations(allocateOnAnotherThread, FaultThreads::kEveryThread);
  EXPECT_GT(every, own);
}

TEST(AllocFault, PassesTheOpenMpRuntimeThrough) {
  // The OpenMP runtime ends the process when its own allocation fails: its calls are never failed.
  AllocFault fault(1, FaultMode::kFromThenOn, FaultThreads::kEveryThread);
  int sum = 0;
#pragma omp parallel for num_threads(3) reduction(+ : sum)
  for (int i = 0; i < 30; ++i) sum += i;
  EXPECT_EQ(sum, 435);
}

TEST(AllocFault, PointsAreEveryOneOrAnEvenSample) {
  EXPECT_EQ(allocationPoints(0, 5), std::vector<long>{});
  EXPECT_EQ(allocationPoints(3, 5), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(allocationPoints(101, 5), (std::vector<long>{1, 26, 51, 76, 101}));
}

}  // namespace
}  // namespace nolktest
