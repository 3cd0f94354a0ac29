// Without the client library: loading goes on without the lock, with one warning and the loader's reason
// for the process.
#include <android/log.h>
#include <gtest/gtest.h>

#include "llm_backend/apu/apu_perf_lock.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

TEST(ApuPerfLockMissing, OneWarningThenNoLock) {
  nolktest::LogCapture log;
  EXPECT_EQ(perf_lock_acquire_for_load(), -1);
  EXPECT_EQ(perf_lock_release(3), -1);
  EXPECT_EQ(perf_lock_acquire_for_load(), -1);
  std::vector<std::string> texts;
  for (const auto& l : log.lines()) {
    texts.push_back(l.text);
    EXPECT_EQ(l.priority, ANDROID_LOG_WARN);
    EXPECT_EQ(l.tag, "masktest");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "dlopen libzelk-kperfd-client.so failed",
                       "dlerror: libzelk-kperfd-client.so: cannot open shared object file: No such file or directory",
                       "perf_lock_acq is null.", "perf_lock_rel is null.", "perf_lock_acq is null."}));
}

}  // namespace
}  // namespace qel
