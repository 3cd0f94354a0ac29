// Starting the backends' own threads. A thread the system refuses makes std::thread throw
// std::system_error, which would end the host's process; here it becomes a logged false that the caller
// turns into its error code. The host's thread count is brought into a usable range here as well.
#pragma once

#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qel {

// The host's thread count made usable: below 1 the default count, above the online CPUs their number,
// with a warning naming `op` when it changed.
int32_t clamp_thread_count(int32_t requested, const char* op);

// Test seam: the next `n` thread starts go ahead and every later one fails as a refusal by the system
// would; a negative `n` lifts the limit.
void limit_thread_starts(int n);

namespace detail {
// Throws the system's refusal when the test seam's limit is spent.
void count_thread_start();
void log_thread_start_failure(const char* op, const std::system_error& e);
}  // namespace detail

// Appends a thread running f(args...) to `threads`; false (with an error log line naming `op`, the list
// unchanged) when the thread could not be started.
template <class F, class... Args>
bool start_thread(std::vector<std::thread>& threads, const char* op, F&& f, Args&&... args) {
  try {
    detail::count_thread_start();
    threads.emplace_back(std::forward<F>(f), std::forward<Args>(args)...);
    return true;
  } catch (const std::system_error& e) {
    detail::log_thread_start_failure(op, e);
    return false;
  }
}

}  // namespace qel
