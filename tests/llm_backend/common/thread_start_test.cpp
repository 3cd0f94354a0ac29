// The host's thread count brought into range, and thread starts the system refuses (simulated through
// the start limit) reported instead of thrown.
#include "llm_backend/common/thread_start.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "llm_backend/common/llm_params_record.h"
#include "tests/support/log_capture.h"

namespace {

// Each case goes through clamp_thread_count. Counts from 1 up to the online CPU count come back
// unchanged and log nothing. Zero and negative counts become default_thread_count. Counts above
// the online count are cut down to it. Every replaced count logs exactly one warning, tagged with
// the caller's name. For example, on an 8-CPU host a request of 9 returns 8.
TEST(ClampThreadCount, OutOfRangeCountsAreReplacedWithAWarning) {
  // hardware_concurrency may report 0 when the count is unknown, so at least 1 is taken as the
  // online count.
  const int online = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
  const int fallback = qel::default_thread_count();
  const struct {
    int requested, expected;
  } cases[] = {{1, 1}, {online, online}, {0, fallback}, {-1, fallback}, {INT_MIN, fallback},
               {online + 1, online}, {1 << 30, online}, {INT_MAX, online}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    nolktest::LogCapture log;
    EXPECT_EQ(qel::clamp_thread_count(c.requested, "init"), c.expected);
    // Which branch a case takes is decided by whether the count came back unchanged.
    if (c.requested == c.expected) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_WARN);
      EXPECT_EQ(log.lines()[0].text, "init: thread count " + std::to_string(c.requested) + " out of range, using " +
                                         std::to_string(c.expected));
    }
  }
}

// With a limit of 2, the first two starts succeed. Each refused start returns false, logs once and
// adds nothing to the list. The total of 19 is 1 + 2 + 16, which shows that the refused bodies (4
// and 8) never ran.
TEST(StartThread, ARefusedStartIsLoggedAndLeavesTheListAsItWas) {
  std::atomic<int> ran{0};
  auto body = [&ran](int add) { ran += add; };
  std::vector<std::thread> threads;
  nolktest::LogCapture log;
  qel::limit_thread_starts(2);
  EXPECT_TRUE(qel::start_thread(threads, "load", body, 1));
  EXPECT_TRUE(qel::start_thread(threads, "load", body, 2));
  EXPECT_FALSE(qel::start_thread(threads, "load", body, 4));
  // A refusal does not reset the limit; only the call with -1 lifts it.
  EXPECT_FALSE(qel::start_thread(threads, "load", body, 8));  // the limit stays spent
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(log.count("load: failed to start a thread: thread start refused: Resource temporarily unavailable"), 2)
      << log.dump();
  qel::limit_thread_starts(-1);
  EXPECT_TRUE(qel::start_thread(threads, "load", body, 16));
  for (std::thread& t : threads) t.join();
  // Joining every thread before the check makes the sum final.
  EXPECT_EQ(ran.load(), 19);
}

}  // namespace
