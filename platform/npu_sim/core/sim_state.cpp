/*
 * Keeps the simulator's process-wide record in one lazily made State behind a single mutex: failed
 * checks, per-graph counters, injected faults, a registry of shared heap buffers, the last
 * environment, load and input arguments, the reported HTP version, and the flat calls with their
 * test hook. Each accessor reaches the state through state() and takes its mutex, and readers get
 * copies made under that lock. fail_next arms a fault and take_fault consumes it one call at a
 * time. Heap buffers are keyed by descriptor but checked against the file's device and inode.
 * reset restores every part except the heap registry and the live-handle count.
 */
#include "core/sim_state.h"

#include <android/log.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "base/file/open_file.h"
#include "base/utils/never_destroyed.h"

namespace npu_sim {
namespace {

// Registry entry: the buffer's heap name and size, plus the device and inode the descriptor named
// when it was recorded. heap_buffer accepts the descriptor only while fstat still reports that
// same pair.
struct HeapEntry {
  HeapBuffer buffer;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A failure armed for one operation name. Example: skip 2, remaining 1, code 5 makes the next two
// take_fault calls return 0 and the third return 5. Every call after that returns 0.
struct Fault {
  int skip = 0;       // calls that still succeed before the first failure
  int remaining = 0;  // failures still to come
  int code = 0;
};

constexpr size_t kVersionRoom = 32;

// Set by State's constructor, so state_made can tell whether the state exists without creating it.
std::atomic<bool> g_state_made{false};

struct State {
  State() { g_state_made.store(true); }

  // A longer version is cut to the room.
  void set_version(std::string_view v) { htp_version[v.copy(htp_version, kVersionRoom - 1)] = '\0'; }

  // Guards every other member. Each accessor holds it for its whole body, except record_flat_call,
  // which releases it before running the hook.
  std::mutex mu;
  std::vector<std::string> errors;
  std::map<std::string, GraphCounters> counters;
  std::map<std::string, Fault, std::less<>> faults;  // looked up by name without a copy
  // Keyed by descriptor number. It grows only when no recorded descriptor has lost its file (see
  // record_heap_buffer).
  std::map<int, HeapEntry> heap;
  // Running sum of add_live_handles deltas. reset leaves it as it is.
  int live = 0;
  int power = 0;
  std::vector<uint8_t> options;
  std::vector<int> offsets, sizes;
  char htp_version[kVersionRoom] = "1.0.2.2";  // fixed room: handed out as it is, never freed
  EnvCall env;
  std::vector<FlatCall> flat_calls;
  // Run by record_flat_call outside the lock. reset sets it to null.
  std::function<void(const FlatCall&)> flat_hook;
};

// Never destroyed: fronts may run during static destruction. Its first use allocates nothing (the
// version is held in the state's own room).
State& state() {
  static nolkutil::NeverDestroyed<State> s;
  return s.get();
}

}  // namespace

// Logs first, then records under the lock. If the vector cannot grow, the exception is swallowed
// and the message is only logged, which keeps the noexcept promise.
int fail(const std::string& message) noexcept {
  __android_log_print(ANDROID_LOG_ERROR, "npu_sim", "%s", message.c_str());
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  try {
    s.errors.push_back(message);
  } catch (...) {
  }
  return kCheckFailed;
}

// Building the joined string can itself throw std::bad_alloc. The catch then logs entry and what
// as two arguments, allocating nothing, so the message still reaches the log.
void fail_entry(const char* entry, const char* what) noexcept {
  try {
    fail(std::string(entry) + ": " + what);
  } catch (...) {
    __android_log_print(ANDROID_LOG_ERROR, "npu_sim", "%s: %s", entry, what);
  }
}

bool open_regular_file(std::ifstream& f, const std::string& path) {
  const nolkfile::Opened opened = nolkfile::open_regular("", nolkfile::no_line, f, path);
  if (opened == nolkfile::Opened::kNoMemory) throw std::bad_alloc();
  return opened == nolkfile::Opened::kYes;
}

bool state_made() { return g_state_made.load(); }

// Returns a copy, so callers can iterate it without holding the lock.
std::vector<std::string> errors() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.errors;
}

void clear_errors() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.errors.clear();
}

// Substring match over a copy of the record. For example, has_error("null") is true for any
// message that contains that text.
bool has_error(const std::string& needle) {
  for (const auto& e : errors())
    if (e.find(needle) != std::string::npos) return true;
  return false;
}

// Leaves the heap registry and the live-handle count untouched, so buffers and handles that
// outlive a reset are still known.
void reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.errors.clear();
  s.counters.clear();
  s.faults.clear();
  s.power = 0;
  s.options.clear();
  s.offsets.clear();
  s.sizes.clear();
  s.set_version("1.0.2.2");
  EnvCall fresh;
  std::swap(s.env, fresh);  // its strings' storage goes too, as at load
  s.flat_calls.clear();
  s.flat_hook = nullptr;
}

int take_fault(const char* op) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.faults.find(op);
  // When no fault is armed, or its failures are used up, the result is 0, even if skips remain.
  if (it == s.faults.end() || it->second.remaining <= 0) return 0;
  if (it->second.skip > 0) {
    --it->second.skip;
    return 0;
  }
  --it->second.remaining;
  return it->second.code;
}

// Replaces any fault already armed for op, so arming the same op twice keeps only the later
// values.
void fail_next(const std::string& op, int count, int code, int skip) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.faults[op] = Fault{skip, count, code};
}

// An unknown graph reads as a default GraphCounters and is not added to the map.
GraphCounters counters(const std::string& graph) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.counters.find(graph);
  return it == s.counters.end() ? GraphCounters{} : it->second;
}

// operator[] creates a default entry on a graph's first use, so counting never fails on an unknown
// name.
void count_load(const std::string& graph) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.counters[graph].loads;
}

void count_deinit(const std::string& graph) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.counters[graph].deinits;
}

// Each execution overwrites the stored power. A call that uses the default of -1 stores -1.
void count_execution(const std::string& graph, int power) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  GraphCounters& c = s.counters[graph];
  ++c.executions;
  c.power = power;
}

std::map<std::string, GraphCounters> all_counters() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.counters;
}

void add_live_handles(int delta) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.live += delta;
}

int live_handles() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.live;
}

// Records nothing when fstat fails, so a closed or invalid descriptor never enters the registry.
void record_heap_buffer(int fd, const std::string& heap, uint64_t size) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.heap.find(fd);
  if (it == s.heap.end()) {
    // A buffer goes when its descriptor is closed, which the registry does not see. A descriptor new to
    // the registry takes the entry of a buffer gone, so the registry grows only with the buffers alive
    // at once, whatever numbers their descriptors get.
    for (auto old = s.heap.begin(); old != s.heap.end(); ++old) {
      // An old entry is kept only while its descriptor still names the recorded device and inode.
      // The first entry that does not is taken over by fd.
      struct stat now {};
      if (fstat(old->first, &now) == 0 && now.st_dev == old->second.dev && now.st_ino == old->second.ino) continue;
      // Extracting the node and changing its key reuses that map node instead of freeing one and
      // allocating another.
      auto node = s.heap.extract(old);
      node.key() = fd;
      it = s.heap.insert(std::move(node)).position;
      break;
    }
  }
  // No entry for fd and none stale, so the map grows by one.
  if (it == s.heap.end()) it = s.heap.emplace(fd, HeapEntry{}).first;
  // Overwrites the entry whether it was found by fd, reused or newly made. Recording a live fd
  // again updates its heap, size and identity.
  it->second = HeapEntry{HeapBuffer{heap, size}, st.st_dev, st.st_ino};
}

void forget_heap_buffer(int fd) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.heap.erase(fd);
}

// Fails when fd is not open now, or when its device and inode differ from those recorded; this is
// how a reused descriptor number is told apart. out may be null to test liveness only.
bool heap_buffer(int fd, HeapBuffer* out) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.heap.find(fd);
  if (it == s.heap.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino) return false;
  if (out) *out = it->second.buffer;
  return true;
}

// Null strings are stored as empty. Each call replaces the previous environment and adds one to
// the call count.
void record_env(int backend, const char* runtime, const char* dir) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.env.backend = backend;
  s.env.runtime = runtime ? runtime : "";
  s.env.dir = dir ? dir : "";
  ++s.env.calls;
}

void record_env_deinit() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.env.deinits;
}

EnvCall env_calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.env;
}

// Copies options_len bytes from options, replacing the previous load's bytes. options must point
// at that many bytes.
void record_load(int power, const void* options, size_t options_len) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.power = power;
  const auto* p = static_cast<const uint8_t*>(options);
  s.options.assign(p, p + options_len);
}

int last_power() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.power;
}

std::vector<uint8_t> last_load_options() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.options;
}

void record_inputs(const std::vector<int>& offsets, const std::vector<int>& sizes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.offsets = offsets;
  s.sizes = sizes;
}

std::vector<int> last_input_offsets() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.offsets;
}

std::vector<int> last_input_sizes() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.sizes;
}

void set_htp_version(const std::string& version) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.set_version(version);
}

// Reads without the lock and returns a pointer into the state's fixed array. set_htp_version and
// reset may later rewrite that array in place.
const char* htp_version() { return state().htp_version; }

// The hook is copied under the lock and run after the lock is released. A hook can therefore call
// these functions, such as flat_calls, without deadlocking on the non-recursive mutex.
void record_flat_call(const FlatCall& call) {
  State& s = state();
  std::function<void(const FlatCall&)> hook;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.flat_calls.push_back(call);
    hook = s.flat_hook;
  }
  if (hook) hook(call);
}

std::vector<FlatCall> flat_calls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.flat_calls;
}

void set_flat_call_hook(std::function<void(const FlatCall&)> hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.flat_hook = std::move(hook);
}

}  // namespace npu_sim
