// The exported entries run their bodies through `guarded`, so that no exception leaves the library: an
// allocation that fails, or any other exception inside, becomes the entry's failure result and the one
// error line "<entry>: <what>" every boundary writes (base/utils/entry_guard.h).
#pragma once

#include "base/utils/entry_guard.h"
#include "tokenizer/tokenizer_log.h"

// The refusal's line, under the tokenizer's tag. The log allocates nothing for a line.
inline void log_refused(const char* entry, const char* what) noexcept { ZELK_LOGE("%s: %s", entry, what); }

// Runs `body`; false, with the error line written, when it threw.
template <typename Body>
bool guarded(const char* entry, Body&& body) noexcept {
  return nolkguard::guarded(
      entry, false,
      [&] {
        body();
        return true;
      },
      log_refused);
}
