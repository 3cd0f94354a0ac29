// Like the client library stood in for, each call answers with its code and never throws: a request that
// cannot be recorded for want of memory is refused (-1) and changes nothing.
#include <android/log.h>

#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "base/utils/entry_guard.h"
#include "base/utils/never_destroyed.h"
#include "kperfd/perf_lock_record.h"

#define KPERFD_API __attribute__((visibility("default")))

namespace kperfd {
namespace {

struct State {
  std::mutex mu;
  std::vector<Acquire> acquires;
  std::vector<int> releases;  // room for at least one more record per lock held, made in advance
  std::set<int> held;
  int next = 1;
  int refuse = 0;
};

// Never destroyed, and made without allocating.
State& state() {
  static nolkutil::NeverDestroyed<State> s;
  return s.get();
}

// Keeps room in `releases` for `more` records and one per lock held, so that the release of a held
// lock is recorded without allocating, after the lock has gone.
void reserve_releases(State& s, std::size_t more) {
  s.releases.reserve(s.releases.size() + s.held.size() + more);
}

void log_refusal(const char* entry, const char* what) {
  __android_log_print(ANDROID_LOG_ERROR, "kperfd", "%s: %s", entry, what);
}

}  // namespace

KPERFD_API std::vector<Acquire> acquires() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().acquires;
}

KPERFD_API std::vector<int> releases() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().releases;
}

KPERFD_API std::size_t release_count() {
  std::lock_guard<std::mutex> g(state().mu);
  return state().releases.size();
}

KPERFD_API int held() {
  std::lock_guard<std::mutex> g(state().mu);
  return static_cast<int>(state().held.size());
}

KPERFD_API void refuse_next(int count) {
  std::lock_guard<std::mutex> g(state().mu);
  state().refuse = count;
}

KPERFD_API void reset() {
  std::lock_guard<std::mutex> g(state().mu);
  State& s = state();
  // The records' storage goes too, as at load.
  std::vector<Acquire>().swap(s.acquires);
  std::vector<int>().swap(s.releases);
  s.held.clear();
  s.next = 1;
  s.refuse = 0;
}

}  // namespace kperfd

extern "C" KPERFD_API int perf_lock_acq(int handle, int duration_ms, int* list, int count) {
  using namespace kperfd;
  return nolkguard::guarded("perf_lock_acq", -1, [&] {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    Acquire a{handle, duration_ms, {}, -1};
    if (list && count > 0) a.list.assign(list, list + count);
    // Room for the record first: once the lock is granted, recording it cannot fail.
    if (s.acquires.size() == s.acquires.capacity()) s.acquires.reserve(2 * s.acquires.size() + 1);
    reserve_releases(s, 1);
    if (s.refuse > 0) {
      --s.refuse;
    } else {
      s.held.insert(s.next);
      a.handle_out = s.next++;
    }
    s.acquires.push_back(std::move(a));
    return s.acquires.back().handle_out;
  }, log_refusal);
}

extern "C" KPERFD_API int perf_lock_rel(int handle) {
  using namespace kperfd;
  return nolkguard::guarded("perf_lock_rel", -1, [&] {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // A held lock goes first and its record takes room made when it was granted; a handle not held
    // is answered -1 whether or not its record can be made.
    if (s.held.erase(handle) == 0) {
      reserve_releases(s, 1);
      s.releases.push_back(handle);
      return -1;
    }
    s.releases.push_back(handle);
    return 0;
  }, log_refusal);
}
