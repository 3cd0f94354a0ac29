/*
 * Tells an out-of-memory open failure apart by errno, which the caller must not let another call
 * overwrite first.
 */
#include "llm_backend/apu/apu_open_failure.h"

#include <cerrno>

#include "llm_backend/common/guarded_call.h"

namespace qel {

bool open_failed_for_memory(const char* entry) noexcept {
  if (errno != ENOMEM) return false;
  log_refused(entry, "out of memory");
  return true;
}

}  // namespace qel
