// Log threshold of a backend library: one process-wide int, 1 when the library loads. A message of
// Android priority p (3 debug, 4 info, 5 warning, 6 error) is written under "_Q_llm_util-" only when
// the threshold is at most p - 2, so 1 writes everything from debug up and 5 writes nothing.
#pragma once

#include <android/log.h>

namespace qel {

int log_level_get();
void log_level_set(int level);

// True when a message of Android priority `prio` passes the threshold.
inline bool log_enabled(int prio) { return log_level_get() <= prio - 2; }

}  // namespace qel

#define QEL_TAG "_Q_llm_util-"
#define QEL_LOG_PRIO(prio, tag, fmt, ...)                                              \
  do {                                                                                 \
    if (::qel::log_enabled(prio)) __android_log_print((prio), tag, fmt, ##__VA_ARGS__); \
  } while (0)
#define QEL_LOGD(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_DEBUG, QEL_TAG, fmt, ##__VA_ARGS__)
#define QEL_LOGI(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_INFO, QEL_TAG, fmt, ##__VA_ARGS__)
#define QEL_LOGW(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_WARN, QEL_TAG, fmt, ##__VA_ARGS__)
#define QEL_LOGE(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_ERROR, QEL_TAG, fmt, ##__VA_ARGS__)
