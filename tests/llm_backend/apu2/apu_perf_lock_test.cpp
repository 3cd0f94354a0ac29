// With the client library present (the stand-in, which records every call).
#include "llm_backend/apu/apu_perf_lock.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <vector>

#include "kperfd/perf_lock_record.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

// Acquires through the load helper and checks the exact request the client library saw: handle 0
// in, 2000 ms and the fixed twelve-entry list. It then checks that the returned handle is released
// and that nothing stays held.
TEST(ApuPerfLock, LoaderRequestIsRecordedAndReleased) {
  // Clears what the recorder logged before, so the acquire and release lists below hold only this
  // test's calls.
  kperfd::reset();
  nolktest::LogCapture log;
  const int handle = perf_lock_acquire_for_load();
  EXPECT_GE(handle, 0);
  const std::vector<kperfd::Acquire> acquires = kperfd::acquires();
  ASSERT_EQ(acquires.size(), 1u);
  const kperfd::Acquire& a = acquires[0];
  EXPECT_EQ(a.handle_in, 0);
  EXPECT_EQ(a.duration_ms, 2000);
  EXPECT_EQ(a.list, (std::vector<int>{0x40804000, 0xFFF, 0x40804100, 0xFFF, 0x40804200, 0xFFF, 0x40800000, 0xFFF,
                                      0x40800100, 0xFFF, 0x40800200, 0xFFF}));
  EXPECT_EQ(a.handle_out, handle);

  EXPECT_EQ(perf_lock_release(handle), 0);
  EXPECT_EQ(kperfd::releases(), std::vector<int>{handle});
  EXPECT_EQ(kperfd::held(), 0);

  // Success is logged at info priority once on acquire and once on release, so there are two lines
  // in total.
  ASSERT_EQ(log.lines().size(), 2u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "Enter lock freq successfull");
  EXPECT_EQ(log.lines()[1].text, "End lock freq successfull");
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.priority, ANDROID_LOG_INFO);
    EXPECT_EQ(l.tag, "masktest");
  }
}

TEST(ApuPerfLock, RefusalGivesMinusOne) {
  kperfd::reset();
  // The next single acquire is refused. The request is still recorded with its duration and list,
  // and the wrapper turns the refusal into -1 with an info-level failure line.
  kperfd::refuse_next(1);
  nolktest::LogCapture log;
  int list[2] = {0x40804000, 0xFFF};
  EXPECT_EQ(perf_lock_acquire(0, 500, list, 2), -1);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "Enter lock freq failed.");
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_INFO);
  ASSERT_EQ(kperfd::acquires().size(), 1u);
  EXPECT_EQ(kperfd::acquires()[0].duration_ms, 500);
  EXPECT_EQ(kperfd::acquires()[0].list, (std::vector<int>{0x40804000, 0xFFF}));
}

// Release passes the handle to the service unchanged, even one it does not hold, and returns the
// service's answer.
TEST(ApuPerfLock, ReleaseReturnsTheServiceResult) {
  kperfd::reset();
  EXPECT_EQ(perf_lock_release(12345), -1);  // the service does not hold this handle
  EXPECT_EQ(kperfd::releases(), std::vector<int>{12345});
}

}  // namespace
}  // namespace qel
