// Log threshold of a backend library: one process-wide int (1 at load). A message of Android priority p
// is written under "_Q_llm_util-" only when the threshold is at most p - 2.
#pragma once

#include <android/log.h>

namespace qel {

int log_level_get();
void log_level_set(int level);

}  // namespace qel

#define QEL_TAG "_Q_llm_util-"
#define QEL_LOG_PRIO(prio, tag, fmt, ...)                                          \
  do {                                                                             \
    if (::qel::log_level_get() <= (prio)-2) __android_log_print((prio), tag, fmt, ##__VA_ARGS__); \
  } while (0)
#define QEL_LOGD(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_DEBUG, QEL_TAG, fmt, ##__VA_ARGS__)
#define QEL_LOGI(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_INFO, QEL_TAG, fmt, ##__VA_ARGS__)
#define QEL_LOGW(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_WARN, QEL_TAG, fmt, ##__VA_ARGS__)
#define QEL_LOGE(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_ERROR, QEL_TAG, fmt, ##__VA_ARGS__)
