// The backends' interface never lets an exception reach the host: an allocation that fails or a
// standard exception raised below an entry becomes the entry's error code and one error line.
#pragma once

#include <exception>
#include <new>

#include "llm_backend/common/qel_log.h"

namespace qel {

namespace detail {
// Logs "<op>: out of memory" or "<op>: <what>"; never throws.
inline void log_caught_exception(const char* op, const std::exception* e) noexcept {
  if (e == nullptr) {
    QEL_LOGE("%s: out of memory", op);
  } else {
    QEL_LOGE("%s: %s", op, e->what());
  }
}
}  // namespace detail

// Runs `body` and returns its result, or `on_error` (logged with `op`) when it throws.
template <class R, class Body>
R guarded_call(const char* op, R on_error, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    detail::log_caught_exception(op, nullptr);
  } catch (const std::exception& e) {
    detail::log_caught_exception(op, &e);
  }
  return on_error;
}

}  // namespace qel
