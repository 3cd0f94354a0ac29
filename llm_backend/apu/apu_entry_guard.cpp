/*
 * Turns the exception being handled into one error line naming the entry point, and never lets
 * anything escape.
 */
#include "llm_backend/apu/apu_entry_guard.h"

#include <exception>
#include <new>

#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

void log_entry_failure(const char* entry, const char* what) noexcept {
  // Logging can throw, and a throw out of a noexcept function ends the program, so it is caught.
  try {
    QEL_LOGE("%s: %s", entry, what);
  } catch (...) {
    // Nothing is left to report with.
  }
}

}  // namespace

void log_current_exception(const char* entry) noexcept {
  // This rethrows the exception being handled, so it must be called from inside a catch handler.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    log_entry_failure(entry, "out of memory");
  } catch (const std::exception& e) {
    log_entry_failure(entry, e.what());
  } catch (...) {
    log_entry_failure(entry, "unknown exception");
  }
}

}  // namespace qel
