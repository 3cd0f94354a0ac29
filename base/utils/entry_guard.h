// The one contract of every boundary the host calls through (the engine's instance and business manager,
// the tokenizer's API, the backends, the NPU simulator and the platform stand-ins): nothing raised inside
// an entry leaves it. An entry catches std::exception, then anything else, returns its failure code and
// writes one error line "<entry>: <what>", where <what> is "out of memory" for an allocation that failed,
// the exception's own text for another standard exception, and "unknown exception" otherwise.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace nolkguard {

// The <what> of the exception being handled; call only inside a catch block. Allocates nothing.
inline const char* caughtText() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

// body() or, when it throws, `refused` after `log(entry, caughtText())`. A log that throws loses its line.
template <class Body, class Log>
std::invoke_result_t<Body&> guarded(const char* entry, std::invoke_result_t<Body&> refused, Body&& body,
                                    Log&& log) noexcept {
  try {
    return body();
  } catch (...) {
    const char* what = caughtText();
    try {
      log(entry, what);
    } catch (...) {
    }
  }
  return refused;
}

}  // namespace nolkguard
