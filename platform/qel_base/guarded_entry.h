// The host's entries let nothing out: whatever is raised inside one becomes its failure result and one
// error line "<entry>: <what>" under the host's tag.
#pragma once

#include <android/log.h>

#include <type_traits>
#include <utility>

#include "base/utils/entry_guard.h"

namespace qel {

template <class Body>
std::invoke_result_t<Body&> guarded_entry(const char* entry, std::invoke_result_t<Body&> refused,
                                          Body&& body) noexcept {
  return nolkguard::guarded(entry, std::move(refused), std::forward<Body>(body), [](const char* name, const char* what) {
    __android_log_print(ANDROID_LOG_ERROR, "qel_base", "%s: %s", name, what);
  });
}

}  // namespace qel
