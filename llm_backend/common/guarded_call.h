// The host calls the backends through their virtual operations and has no way to catch what they raise:
// an exception leaving one of them ends the host's process. Each operation runs its body through
// guard_entry, which turns anything raised (an allocation that failed, a refused thread) into the
// operation's error code and one error line.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "llm_backend/common/qel_log.h"

namespace qel {

// Logs "<entry>: <what>" as an error for the exception being handled ("out of memory" for a failed
// allocation); call only inside a catch block. Never throws: a line that cannot be written is lost.
inline void log_current_exception(const char* entry) noexcept {
  const char* what = "unknown exception";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    what = "out of memory";
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    QEL_LOGE("%s: %s", entry, what);
  } catch (...) {
  }
}

// The result type of `Body`; `refused` converts to it (an llm_result code for an int operation).
template <class Body>
using entry_result_t = std::invoke_result_t<Body&>;

// body() or, when it throws, `refused` after the error line and after `undo()`, which puts the backend
// back into a state the next call accepts (undo's own exceptions are logged and dropped).
template <class Body, class Undo>
entry_result_t<Body> guard_entry(const char* entry, entry_result_t<Body> refused, Body&& body, Undo&& undo) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    log_current_exception(entry);
  }
  try {
    std::forward<Undo>(undo)();
  } catch (...) {
    log_current_exception(entry);
  }
  return refused;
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
