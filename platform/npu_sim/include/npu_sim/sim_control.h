// Control and inspection API of the NPU simulator, for tests. Both simulator fronts and the other
// platform stand-ins share this one state, which lives in libnpu_sim_core.so.
//
// Finding the stand-ins at their fixed system paths: the backends open "/vendor/lib64/..." exactly as
// on a device. Tests that exercise that path run under qemu-user with QEMU_LD_PREFIX set to a test-only
// root holding "vendor/lib64/<library>" links to the stand-ins of the build tree (CMake function
// npu_sim_use_platform_root in platform/npu_sim/CMakeLists.txt sets it on a test). qemu resolves an
// absolute path inside that root when the file exists there and falls back to the real path otherwise,
// so product code keeps its production paths and nothing else of the system is redirected. The same
// function puts the perf-lock client's folder on LD_LIBRARY_PATH, since it is loaded by soname. A test
// that links a stand-in directly and also reaches it through the fixed path gets one loaded instance
// (the loader matches the file's device and inode), so this API sees what the backend did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace npu_sim {

// Counters by graph (the path or "<buffer>" the graph was loaded from, or the HTP graph name).
struct GraphCounters {
  int loads = 0;
  int deinits = 0;
  int executions = 0;
  int power = -1;  // power level the graph ran at in its last execution (APU front)
};

struct HeapBuffer {
  std::string heap;
  uint64_t size = 0;
};

// Every failed check of an execution is recorded here (and logged under the tag "npu_sim") besides
// making the call return non-zero, so a test can name the exact violation.
std::vector<std::string> errors();
void clear_errors();
// True when some recorded error contains `needle`.
bool has_error(const std::string& needle);

// Back to the state at load: no errors, no counters, no faults, default settings.
void reset();

// Whether this process has made the simulator's state yet (the first use of any entry or of this API
// makes it; this query does not). A walk of the first use checks it was not made before the walked call.
bool state_made();

GraphCounters counters(const std::string& graph);
std::map<std::string, GraphCounters> all_counters();
int live_handles();

// Makes the next `count` calls of operation `op` fail with `code`. Operations: "env", "allocator",
// "alloc", "load", "exec" (APU front); "env", "init_weights_shared", "register", "deregister", "exec",
// "apply_lora" (HTP front); "rpcmem_alloc" (rpcmem). The perf-lock client has its own refuse_next.
// With `skip`, that many calls succeed first (a failure in the middle of a chunked prompt).
void fail_next(const std::string& op, int count, int code, int skip = 0);

// Dma-buf or rpcmem buffer behind a descriptor, as recorded at allocation; false when the descriptor is
// not a live buffer of the stand-ins.
bool heap_buffer(int fd, HeapBuffer* out);

// What the last load passed (APU: power level and options; HTP: performance level and options) and
// the offsets and sizes of the last APU execution (-1 sizes for the forms without sizes).
int last_power();
std::vector<uint8_t> last_load_options();
std::vector<int> last_input_offsets();
std::vector<int> last_input_sizes();

// The last NPU environment start-up (either front) and the number of environment tear-downs.
struct EnvCall {
  int backend = 0;
  std::string runtime, dir;
  int calls = 0, deinits = 0;
};
EnvCall env_calls();

// Version string the HTP front reports (default "1.0.2.2"), cut to its first 31 characters: the version
// is kept in a fixed slot of the simulator's state, so that reporting it never allocates.
void set_htp_version(const std::string& version);

// One call of the HTP front's flat model functions (nolk_npu_env_init, nolk_npu_init,
// nolk_npu_init_common, nolk_npu_deinit_common, nolk_npu_excute_common_usefd,
// nolk_npu_register_ion_tensor, nolk_npu_deregister_ion_tensor, nolk_npu_exchange_tensor): the
// function, the model file of the handle it concerns, its string, integer and descriptor-list arguments
// in order (for nolk_npu_init_common the integers end with the 14 words of the option block), and its
// result. Every descriptor a call passes must be a live rpcmem buffer, else the call fails.
struct FlatCall {
  std::string fn;
  std::string model;
  std::vector<std::string> texts;
  std::vector<int64_t> values;
  std::vector<std::vector<int32_t>> fds;
  int result = 0;
};
std::vector<FlatCall> flat_calls();
// Runs after every flat call is recorded, outside the simulator's locks: a test fills the output
// buffers of an execution here, or looks at its inputs.
void set_flat_call_hook(std::function<void(const FlatCall&)> hook);

}  // namespace npu_sim
