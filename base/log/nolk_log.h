// Logging of the engine: one global level (0..5) gates every message; a message of severity s
// (0 verbose .. 4 error) is written when the level is at most s, at Android priority s + 2.
#pragma once

#include "nolk_log_level.h"

namespace nolkllm {

enum LogSeverity { kLogVerbose = 0, kLogDebug = 1, kLogInfo = 2, kLogWarn = 3, kLogError = 4 };

bool logEnabled(int severity);
void logWrite(int severity, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The error line for an exception caught where it ends a call with an error code: "<entry>: <what>"
// after the usual prefix, <what> as nolkguard::caughtText gives it ("out of memory" for an allocation
// that failed). Call only inside a catch block; it throws nothing.
void logCaught(const char* file, const char* entry) noexcept;
// The same line for a refusal that no exception carried (an open that failed for want of memory):
// RefusedLine{__FILE__}(entry, what), as the log of base/file/open_file.h.
struct RefusedLine {
  const char* file;
  void operator()(const char* entry, const char* what) const noexcept;
};

}  // namespace nolkllm

#define NOLK_TAG "_Q_NOLK-"
#define NOLK_PREFIX "File: %s, Func: %s() --- "

// Errors and warnings carry the source file and a function name; NOLK_LOGE_F names the function
// explicitly where the message belongs to another operation than the one writing it.
#define NOLK_LOGE_F(func, fmt, ...) \
  ::nolkllm::logWrite(::nolkllm::kLogError, NOLK_TAG, NOLK_PREFIX fmt, __FILE__, func, ##__VA_ARGS__)
#define NOLK_LOGW_F(func, fmt, ...) \
  ::nolkllm::logWrite(::nolkllm::kLogWarn, NOLK_TAG, NOLK_PREFIX fmt, __FILE__, func, ##__VA_ARGS__)
#define NOLK_LOGE(fmt, ...) NOLK_LOGE_F(__func__, fmt, ##__VA_ARGS__)
#define NOLK_LOGW(fmt, ...) NOLK_LOGW_F(__func__, fmt, ##__VA_ARGS__)
#define NOLK_LOG_CAUGHT(entry) ::nolkllm::logCaught(__FILE__, entry)
#define NOLK_REFUSED_LINE ::nolkllm::RefusedLine{__FILE__}
#define NOLK_LOGI(fmt, ...) ::nolkllm::logWrite(::nolkllm::kLogInfo, NOLK_TAG, fmt, ##__VA_ARGS__)
#define NOLK_LOGD(fmt, ...) ::nolkllm::logWrite(::nolkllm::kLogDebug, NOLK_TAG, fmt, ##__VA_ARGS__)
#define NOLK_LOGV(fmt, ...) ::nolkllm::logWrite(::nolkllm::kLogVerbose, NOLK_TAG, fmt, ##__VA_ARGS__)
