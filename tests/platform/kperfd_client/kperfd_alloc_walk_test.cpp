// The perf-lock client walked over each of its allocations, one failing and then every one from there
// on: a call is answered with its code, never with an exception, and one refused for want of memory
// (-1 and its line) leaves every lock as it was.
#include <gtest/gtest.h>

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
  w.refusal_line = "perf_lock_acq: out of memory";
  w.kept = nolktest::keep(locks);
  w.on_success = [&] {
    EXPECT_EQ(kperfd::held(), 1);
    EXPECT_EQ(kperfd::acquires().back().list, request);
    EXPECT_EQ(perf_lock_rel(handle), 0);
  };
  w.afterwards = [&] { EXPECT_EQ(kperfd::held(), 0); };
  walkAllocationsInBothModes(w);
}

TEST(PerfLockWalk, ReleaseIsMadeOrRefusedWithItsLine) {
  int handle = -1;
  AllocWalk w;
  w.call = "perf_lock_rel";
  w.prepare = [&] {
    kperfd::reset();
    handle = perf_lock_acq(0, 2000, nullptr, 0);
  };
  w.run = [&] { return perf_lock_rel(handle); };
  w.refusal_codes = {-1};
  w.refusal_line = "perf_lock_rel: out of memory";
  w.kept = nolktest::keep(locks);
  w.on_success = [] { EXPECT_EQ(kperfd::held(), 0); };
  w.afterwards = [&] {
    if (kperfd::held() > 0) {
      EXPECT_EQ(perf_lock_rel(handle), 0);
    }
    EXPECT_EQ(kperfd::held(), 0);
  };
  walkAllocationsInBothModes(w);
}

}  // namespace
