// The perf-lock client walked over each of its allocations, one failing and then every one from there
// on: a call is answered with its code, never with an exception; an acquisition refused for want of
// memory (-1 and its line) leaves every lock as it was, and a release never leaves its lock held.
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "kperfd/perf_lock_record.h"
#include "tests/support/alloc_walk.h"

namespace {

using nolktest::AllocWalk;
using nolktest::walkAllocationsInBothModes;

auto locks() { return std::make_pair(kperfd::held(), kperfd::acquires().size()); }

TEST(PerfLockWalk, AcquisitionIsGrantedOrRefusedWithItsLine) {
  std::vector<int> request(12, 0xFFF);
  int handle = -1;
  AllocWalk w;
  w.call = "perf_lock_acq";
  w.prepare = [] { kperfd::reset(); };
  w.run = [&] {
    handle = perf_lock_acq(0, 2000, request.data(), static_cast<int>(request.size()));
    return handle >= 1 ? 0 : handle;
  };
  w.refusal_codes = {-1};
  w.refusal_lines = {"perf_lock_acq: out of memory"};
  w.kept = nolktest::keep(locks);
  w.on_success = [&] {
    EXPECT_EQ(kperfd::held(), 1);
    EXPECT_EQ(kperfd::acquires().back().list, request);
    EXPECT_EQ(perf_lock_rel(handle), 0);
  };
  w.afterwards = [&] { EXPECT_EQ(kperfd::held(), 0); };
  walkAllocationsInBothModes(w);
}

// Two locks held, the first released (or, when it went before, released again). A held lock goes
// without an allocation, so it cannot be refused. A lock let go is answered -1 with its release
// recorded; -1 with no record is the refusal, with its line. Whatever a release answers, the lock it
// names is not held afterwards and the other one still is.
TEST(PerfLockWalk, AReleaseLeavesItsLockGoneAndTheOtherHeld) {
  struct Case {
    const char* call;
    bool held;  // the first lock is still held when the release is made
  };
  const Case cases[] = {{"perf_lock_rel of a held lock", true}, {"perf_lock_rel of a lock let go", false}};
  for (const Case& c : cases) {
    int first = -1, second = -1;
    std::size_t records = 0;  // the releases recorded before the walked one
    AllocWalk w;
    w.call = c.call;
    w.prepare = [&] {
      kperfd::reset();
      first = perf_lock_acq(0, 2000, nullptr, 0);
      second = perf_lock_acq(0, 2000, nullptr, 0);
      if (!c.held) {
        ASSERT_EQ(perf_lock_rel(first), 0);
      }
      records = kperfd::release_count();
    };
    w.run = [&] {
      const int rc = perf_lock_rel(first);
      return !c.held && rc == -1 && kperfd::release_count() > records ? 0 : rc;
    };
    w.refusal_codes = {-1};
    w.refusal_lines = {"perf_lock_rel: out of memory"};
    w.kept = nolktest::keep(kperfd::release_count);
    w.allocates_nothing = c.held;
    w.on_success = w.on_refusal = [&] {
      EXPECT_EQ(kperfd::held(), 1);
      EXPECT_EQ(perf_lock_rel(first), -1) << "the released lock is still held";
    };
    w.afterwards = [&] {
      EXPECT_EQ(perf_lock_rel(second), 0);
      EXPECT_EQ(kperfd::held(), 0);
    };
    for (const nolktest::WalkResult& r : walkAllocationsInBothModes(w)) EXPECT_EQ(r.refused > 0, !c.held) << c.call;
  }
}

}  // namespace
