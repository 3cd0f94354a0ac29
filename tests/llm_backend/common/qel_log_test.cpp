/*
 * Checks the global log threshold: it is 1 when the library loads, and each QEL_LOG macro writes a
 * line only when the threshold is at most the macro's rank. The ranks are 1 for debug, 2 for info,
 * 3 for warn and 4 for error. A threshold of 0 lets everything through, and a threshold one above
 * a rank blocks that rank.
 */
#include "llm_backend/common/qel_log.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

// Runs first in its own binary, before anything sets the threshold.
TEST(QelLog, ThresholdIsOneWhenTheLibraryLoads) { EXPECT_EQ(qel::log_level_get(), 1); }

TEST(QelLog, ThresholdGatesByAndroidPriority) {
  struct Case {
    int threshold;
    int priority;
    bool written;
  };
  const Case cases[] = {
      {1, ANDROID_LOG_DEBUG, true}, {2, ANDROID_LOG_DEBUG, false}, {2, ANDROID_LOG_INFO, true},
      {3, ANDROID_LOG_INFO, false}, {3, ANDROID_LOG_WARN, true},   {4, ANDROID_LOG_WARN, false},
      {4, ANDROID_LOG_ERROR, true}, {5, ANDROID_LOG_ERROR, false}, {0, ANDROID_LOG_DEBUG, true},
  };
  for (const Case& c : cases) {
    qel::log_level_set(c.threshold);
    nolktest::LogCapture log;
    switch (c.priority) {
      case ANDROID_LOG_DEBUG: QEL_LOGD("%s: value %d", "op", 3); break;
      case ANDROID_LOG_INFO: QEL_LOGI("%s: value %d", "op", 3); break;
      case ANDROID_LOG_WARN: QEL_LOGW("%s: value %d", "op", 3); break;
      default: QEL_LOGE("%s: value %d", "op", 3); break;
    }
    // Both outcomes are asserted, so a blocked line fails the check just as a missing one does.
    ASSERT_EQ(log.lines().size(), c.written ? 1u : 0u) << "threshold " << c.threshold << " priority " << c.priority;
    if (c.written) {
      EXPECT_EQ(log.lines()[0].priority, c.priority);
      EXPECT_EQ(log.lines()[0].tag, "_Q_llm_util-");
      EXPECT_EQ(log.lines()[0].text, "op: value 3");
    }
  }
  // Restores the load-time threshold of 1 so that later tests in this binary still see debug
  // lines.
  qel::log_level_set(1);
}

}  // namespace
