#include <android/log.h>
#include <android/log_capture.h>
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "tests/support/alloc_fault.h"
#include "tests/support/log_capture.h"

namespace {

// What the stand-in writes to stderr for one message, with no sink installed.
std::string written(int prio, const char* tag, const char* text) {
  testing::internal::CaptureStderr();
  __android_log_print(prio, tag, "%s", text);
  return testing::internal::GetCapturedStderr();
}

TEST(AndroidLogTest, WritesOneLinePerMessage) {
  struct Case {
    int prio;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {ANDROID_LOG_ERROR, "weight_dtype 1", "E/tag: weight_dtype 1\n"},
      {ANDROID_LOG_ERROR, "weight_dtype 1\n", "E/tag: weight_dtype 1\n"},  // its own line end is the only one
      {ANDROID_LOG_DEBUG, "two\nlines\n", "D/tag: two\nlines\n"},
      {ANDROID_LOG_INFO, "", "I/tag: \n"},
      {ANDROID_LOG_VERBOSE, "\n", "V/tag: \n"},
      {42, "odd priority", "?/tag: odd priority\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.prio, "tag", c.text), c.line) << c.text;
}

TEST(AndroidLogTest, SinkTakesTheMessageAndCanPassItOnUnchanged) {
  struct Seen {
    int prio = 0;
    std::string text;
  } seen;
  android_log_set_sink(
      [](int prio, const char* tag, const char* text, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->prio = prio;
        s->text = text;
        android_log_write_default(prio, tag, text);
      },
      &seen);
  const std::string out = written(ANDROID_LOG_WARN, "nolk", "cost 3 ms\n");
  android_log_set_sink(nullptr, nullptr);
  EXPECT_EQ(seen.prio, ANDROID_LOG_WARN);
  EXPECT_EQ(seen.text, "cost 3 ms\n");
  EXPECT_EQ(out, "W/nolk: cost 3 ms\n");
}

// The engine logs its own out-of-memory refusals: a line costs no heap memory, a long one is cut as a
// device's logger cuts it, and a sink that throws loses the line, never the caller's call.
TEST(AndroidLogTest, LogsWithoutTheHeapAndNeverThrows) {
  const std::string long_text(10000, 'x');
  testing::internal::CaptureStderr();
  {
    nolktest::AllocFault no_memory(1, nolktest::FaultMode::kFromThenOn);
    EXPECT_EQ(__android_log_print(ANDROID_LOG_ERROR, "nolk", "%s", "out of memory."), 14);
    EXPECT_EQ(__android_log_print(ANDROID_LOG_ERROR, "nolk", "%s", long_text.c_str()), 4067);
    EXPECT_EQ(no_memory.count(), 0);
  }
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.substr(0, 23), "E/nolk: out of memory.\n");
  EXPECT_EQ(out.size(), 23u + 8u + 4067u + 1u);
  android_log_set_sink([](int, const char*, const char*, void*) { throw std::bad_alloc(); }, nullptr);
  EXPECT_EQ(__android_log_print(ANDROID_LOG_ERROR, "nolk", "lost"), -1);
  android_log_set_sink(nullptr, nullptr);
}

// The code under test logs from worker threads while a test reads or clears the capture.
TEST(AndroidLogTest, ACaptureCanBeReadAndClearedWhileAnotherThreadLogs) {
  nolktest::LogCapture log;
  std::atomic<bool> done{false};
  std::thread worker([&done] {
    for (int i = 0; i < 3000; ++i) __android_log_print(ANDROID_LOG_DEBUG, "worker", "job %d finished", i);
    done = true;
  });
  int reads = 0;
  while (!done) {
    EXPECT_LE(log.count("finished"), 3000);
    if (++reads % 8 == 0) log.clear();
  }
  worker.join();
  __android_log_print(ANDROID_LOG_DEBUG, "worker", "last");
  EXPECT_EQ(log.lines().back().text, "last");
}

}  // namespace
