// No library path was ever set: binding opens nothing (an empty path would give dlopen the program
// itself, whose own symbols could then be bound).
#include <android/log.h>
#include <gtest/gtest.h>

#include "llm_backend/apu/npu_binding.h"
#include "tests/support/log_capture.h"

namespace {

TEST(NpuNoLibraryPath, BindsNothing) {
  nolktest::LogCapture log;
  EXPECT_EQ(qel::nolk_npu_env_init(1, "", ""), -1);
  EXPECT_STREQ(qel::nolk_npu_version(), "");
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(log.lines()[0].text, "dlopen  failed\n");
}

}  // namespace

// The program itself exports a wrapper name: it must not be what the table binds.
extern "C" __attribute__((visibility("default"))) int nolk_npu_env_init(int, const char*, const char*) { return 0; }
