/*
 * Clamps the host's thread count and keeps the test seam's start budget that start_thread draws
 * on.
 */
#include "llm_backend/common/thread_start.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

std::atomic<int> starts_left{-1};  // negative: no limit

}  // namespace

int32_t clamp_thread_count(int32_t requested, const char* op) {
  // hardware_concurrency may report 0, so at least one CPU is assumed.
  const int32_t online = static_cast<int32_t>(std::max(std::thread::hardware_concurrency(), 1u));
  int32_t count = requested;
  if (count < 1) count = default_thread_count();
  if (count > online) count = online;
  // Example: 16 requested on 8 online CPUs gives 8, with one warning.
  if (count != requested) QEL_LOGW("%s: thread count %d out of range, using %d", op, requested, count);
  return count;
}

void limit_thread_starts(int n) { starts_left.store(n); }

namespace detail {

void count_thread_start() {
  int left = starts_left.load();
  // The compare-exchange retry takes exactly one start even from racing threads; a failed exchange
  // reloads left.
  while (left >= 0) {
    if (left == 0) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
    if (starts_left.compare_exchange_weak(left, left - 1)) return;
  }
}

void log_thread_start_failure(const char* op, const std::system_error& e) {
  QEL_LOGE("%s: failed to start a thread: %s", op, e.what());
}

}  // namespace detail
}  // namespace qel
