// The weights-file readers, the performance-lock client and the graph descrambler log under their own
// tag, through the backend's log threshold.
#pragma once

#include "llm_backend/common/qel_log.h"

#define APU_IO_TAG "masktest"
#define APU_IO_LOGD(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_DEBUG, APU_IO_TAG, fmt, ##__VA_ARGS__)
#define APU_IO_LOGI(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_INFO, APU_IO_TAG, fmt, ##__VA_ARGS__)
#define APU_IO_LOGW(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_WARN, APU_IO_TAG, fmt, ##__VA_ARGS__)
#define APU_IO_LOGE(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_ERROR, APU_IO_TAG, fmt, ##__VA_ARGS__)
