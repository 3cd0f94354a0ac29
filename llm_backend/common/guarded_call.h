// The host calls the backends through their virtual operations and has no way to catch what they raise:
// an exception leaving one of them ends the host's process. Each operation runs its body through
// guard_entry, which turns anything raised (an allocation that failed, a refused thread) into the
// operation's error code and one error line.
#pragma once

#include <type_traits>
#include <utility>

#include "base/utils/entry_guard.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

// The error line "<entry>: <what>" of a refused operation (base/utils/entry_guard.h). The log allocates
// nothing for a line.
inline void log_refused(const char* entry, const char* what) noexcept { QEL_LOGE("%s: %s", entry, what); }

// The result type of `Body`; `refused` converts to it (an llm_result code for an int operation).
template <class Body>
using entry_result_t = std::invoke_result_t<Body&>;

// body() or, when it throws, `refused` after the error line and after `undo()`, which puts the backend
// back into a state the next call accepts (undo's own exceptions are logged and dropped).
template <class Body, class Undo>
entry_result_t<Body> guard_entry(const char* entry, entry_result_t<Body> refused, Body&& body, Undo&& undo) noexcept {
  bool threw = false;
  auto log = [&threw](const char* name, const char* what) {
    threw = true;
    log_refused(name, what);
  };
  const entry_result_t<Body> result = nolkguard::guarded(entry, refused, body, log);
  if (threw) {
    nolkguard::guarded(
        entry, 0,
        [&undo] {
          undo();
          return 0;
        },
        log_refused);
  }
  return result;
}

template <class Body>
entry_result_t<Body> guard_entry(const char* entry, entry_result_t<Body> refused, Body&& body) noexcept {
  return guard_entry(entry, refused, std::forward<Body>(body), [] {});
}

class LLMBackend;

// What every creator's create() returns: a new Backend, or null after the line "create: <what>" when
// it cannot be made.
template <class Backend>
LLMBackend* new_backend() noexcept {
  return guard_entry("create", static_cast<LLMBackend*>(nullptr), []() -> LLMBackend* { return new Backend; });
}

}  // namespace qel
