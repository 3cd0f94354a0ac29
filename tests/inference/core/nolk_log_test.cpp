/*
 * Checks the logging front end: the start-up level, how the level gates each severity, the fixed
 * tag, priority as severity plus two, and the file-and-function prefix that the error macros add.
 */
#include "base/log/nolk_log.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using LevelGuard = nolktest::NolkLogLevel;

// 3 is the level before any guard changes it; the other tests set levels through LevelGuard.
TEST(NolkLog, StartsAtWarningLevel) { EXPECT_EQ(*nolkllm::getLogLevel(), 3); }

TEST(NolkLog, LevelGatesSeverityAndPriorityIsSeverityPlusTwo) {
  struct Case {
    int level;
    int severity;
    bool written;
  };
  // Each level is paired with the highest severity it drops and the lowest it writes; for example,
  // level 3 drops Info and writes Warn.
  const Case cases[] = {
      {0, nolkllm::kLogVerbose, true}, {1, nolkllm::kLogVerbose, false}, {1, nolkllm::kLogDebug, true},
      {3, nolkllm::kLogInfo, false},   {3, nolkllm::kLogWarn, true},     {4, nolkllm::kLogWarn, false},
      {4, nolkllm::kLogError, true},   {5, nolkllm::kLogError, false},
  };
  for (const auto& c : cases) {
    LevelGuard guard(c.level);
    nolktest::LogCapture log;
    nolkllm::logWrite(c.severity, NOLK_TAG, "message %d", 7);
    ASSERT_EQ(log.lines().size(), c.written ? 1u : 0u) << "level " << c.level << " severity " << c.severity;
    if (c.written) {
      EXPECT_EQ(log.lines()[0].priority, c.severity + 2);
      EXPECT_EQ(log.lines()[0].tag, "_Q_NOLK-");
      EXPECT_EQ(log.lines()[0].text, "message 7");
    }
  }
}

TEST(NolkLog, ErrorsCarryFileAndFunctionPrefix) {
  LevelGuard guard(4);
  nolktest::LogCapture log;
  // NOLK_LOGE takes the function from its caller, here gtest's TestBody, while NOLK_LOGE_F names
  // the function explicitly; both use this file's path.
  NOLK_LOGE("model file is null");
  NOLK_LOGE_F("getNolkNetSpaceCreator", "Cannot found creator: %d", 3);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].text,
            "File: tests/inference/core/nolk_log_test.cpp, Func: TestBody() --- model file is null");
  EXPECT_EQ(log.lines()[1].text,
            "File: tests/inference/core/nolk_log_test.cpp, Func: getNolkNetSpaceCreator() --- Cannot found creator: 3");
}

}  // namespace
