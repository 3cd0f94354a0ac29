#include <mutex>
#include <set>

#include "kperfd/perf_lock_record.h"

#define KPERFD_API __attribute__((visibility("default")))

namespace kperfd {
namespace {

struct State {
  std::mutex mu;
  std::vector<Acquire> acquires;
  std::vector<int> releases;
  std::set<int> held;
  int next = 1;
  int refuse = 0;
};

State& state() {
  static State* s = new State();
  return *s;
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
  s.acquires.clear();
  s.releases.clear();
  s.held.clear();
  s.next = 1;
  s.refuse = 0;
}

}  // namespace kperfd

extern "C" KPERFD_API int perf_lock_acq(int handle, int duration_ms, int* list, int count) {
  using namespace kperfd;
  std::lock_guard<std::mutex> g(state().mu);
  State& s = state();
  Acquire a{handle, duration_ms, {}, -1};
  if (list && count > 0) a.list.assign(list, list + count);
  if (s.refuse > 0) {
    --s.refuse;
  } else {
    a.handle_out = s.next++;
    s.held.insert(a.handle_out);
  }
  s.acquires.push_back(a);
  return a.handle_out;
}

extern "C" KPERFD_API int perf_lock_rel(int handle) {
  using namespace kperfd;
  std::lock_guard<std::mutex> g(state().mu);
  State& s = state();
  s.releases.push_back(handle);
  return s.held.erase(handle) ? 0 : -1;
}
