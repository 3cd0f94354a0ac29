// Trace lines of the HTP backend: written only at log level 0 (detailed load, IO and cache lines).
#pragma once

#include "llm_backend/common/qel_log.h"

#define QEL_LOGT(fmt, ...) QEL_LOG_PRIO(ANDROID_LOG_VERBOSE, QEL_TAG, fmt, ##__VA_ARGS__)
