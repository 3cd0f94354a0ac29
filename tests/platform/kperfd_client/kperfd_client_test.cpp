// The perf-lock client records every acquisition with its request list and every release.
#include <gtest/gtest.h>

#include "kperfd/perf_lock_record.h"

namespace {

// Each acquisition and release is logged by the client, so the checks below read the log directly
// and not only the return codes.
TEST(PerfLock, RecordsAcquireAndRelease) {
  // reset empties the log and the held count, so the single acquisition and the two releases below
  // are all it holds.
  kperfd::reset();
  std::vector<int> request(12, 0xFFF);
  int h = perf_lock_acq(0, 2000, request.data(), 12);
  EXPECT_GE(h, 1);
  EXPECT_EQ(kperfd::held(), 1);
  ASSERT_EQ(kperfd::acquires().size(), 1u);
  EXPECT_EQ(kperfd::acquires()[0].duration_ms, 2000);
  EXPECT_EQ(kperfd::acquires()[0].list, request);
  EXPECT_EQ(perf_lock_rel(h), 0);
  EXPECT_EQ(kperfd::held(), 0);
  EXPECT_EQ(perf_lock_rel(h), -1) << "a handle is released once";
  // The refused second release is logged too, so the list holds h twice even though only the first
  // returned 0.
  EXPECT_EQ(kperfd::releases(), (std::vector<int>{h, h}));
}

TEST(PerfLock, RefusedAcquisitionReturnsMinusOne) {
  kperfd::reset();
  // With refuse_next(1) only the next acquisition is refused; the one after it is granted a handle
  // of 1 or more.
  kperfd::refuse_next(1);
  EXPECT_EQ(perf_lock_acq(0, 2000, nullptr, 0), -1);
  EXPECT_EQ(kperfd::held(), 0);
  EXPECT_GE(perf_lock_acq(0, 2000, nullptr, 0), 1);
}

}  // namespace
