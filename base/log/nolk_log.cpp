/*
 * Writes formatted messages to the Android log when the global level allows them, and builds the
 * one-line refusal used by entry guards and file opens.
 */
#include "base/log/nolk_log.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>

#include "base/utils/entry_guard.h"

namespace nolkllm {

namespace {
int g_log_level = 3;
}

int* getLogLevel() { return &g_log_level; }

bool logEnabled(int severity) { return g_log_level <= severity; }

void logWrite(int severity, const char* tag, const char* fmt, ...) {
  if (!logEnabled(severity)) return;
  char text[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  // Severity 4 (error) maps to priority 6. Text longer than 1023 bytes is cut off by vsnprintf.
  __android_log_print(severity + ANDROID_LOG_VERBOSE, tag, "%s", text);
}

void logCaught(const char* file, const char* entry) noexcept { RefusedLine{file}(entry, nolkguard::caughtText()); }

void RefusedLine::operator()(const char* entry, const char* what) const noexcept {
  try {
    // entry fills both the prefix's Func slot and the start of the message.
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s: %s", file, entry, entry, what);
  } catch (...) {
  }
}

}  // namespace nolkllm
