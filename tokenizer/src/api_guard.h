// The exported entries run their bodies through `guarded`, so that no exception leaves the library: an
// allocation that fails, or any other exception inside, becomes the entry's failure result and one error line.
#pragma once

#include <exception>

#include "tokenizer/tokenizer_log.h"

// Writing the line allocates too: when memory is short the line is dropped rather than thrown.
inline void log_refused(const char* entry, const char* reason) noexcept {
  try {
    ZELK_LOGE("%s failed: %s", entry, reason);
  } catch (...) {
  }
}

// Runs `body`; false, with the error line written, when it threw.
template <typename Body>
bool guarded(const char* entry, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    log_refused(entry, e.what());
  } catch (...) {
    log_refused(entry, "unknown exception");
  }
  return false;
}
