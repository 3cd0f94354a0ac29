// Flat model functions of the HTP wrapper stand-in. They record every call (npu_sim::flat_calls) and
// check only what a caller can get wrong: null or unknown handles, descriptors that are not live
// rpcmem buffers, deregistering what was never registered. Injected faults: "env_init", "init",
// "init_common", "deinit_common", "excute_common", "register_ion", "deregister_ion", "exchange".
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/utils/never_destroyed.h"
#include "core/sim_state.h"
#include "nolk_npu_network.h"

// Exports the C entry points unmangled, with default visibility.
#define NPU_API extern "C" __attribute__((visibility("default")))

namespace {

// Per-handle state: the path used in records and counters, and whether tensors are registered,
// which deregistration requires.
struct FlatModel {
  std::string path;
  bool registered = false;
};

// Made without allocating and never torn down (a mutex of this library has no destructor to run).
std::mutex& flat_lock() {
  static std::mutex m;
  return m;
}

// Live handles by address; a handle not found here is unknown or already released.
std::map<void*, FlatModel*>& flat_models() {
  static nolkutil::NeverDestroyed<std::map<void*, FlatModel*>> models;
  return models.get();
}

// Returns null for any handle not in the live set, including null and already released handles.
FlatModel* find(void* handle) {
  std::lock_guard<std::mutex> guard(flat_lock());
  auto it = flat_models().find(handle);
  return it == flat_models().end() ? nullptr : it->second;
}

// Takes a model out of the live set and frees it; allocates nothing.
void release(FlatModel* m) {
  {
    std::lock_guard<std::mutex> guard(flat_lock());
    flat_models().erase(m);
  }
  delete m;
}

// Null strings appear as "<null>" in recorded calls, so a record still shows which argument was
// missing.
std::string text(const char* s) { return s ? s : "<null>"; }

// Records the call with `result`.
int record(npu_sim::FlatCall call, int result) {
  call.result = result;
  npu_sim::record_flat_call(call);
  return result;
}

// Records the call with `result`, or with the injected fault for `op` when there is one.
int finish(npu_sim::FlatCall call, const char* op, int result) {
  // A fault is consumed only when the call would otherwise succeed. A call that already fails
  // keeps its own code and leaves the armed fault for a later call.
  if (result == 0) result = npu_sim::take_fault(op);
  return record(std::move(call), result);
}

// Stops at the first descriptor that is not live in the heap registry and returns fail's code,
// recording the message. An empty list passes.
int check_fds(const std::string& fn, const std::vector<int32_t>& fds) {
  for (int32_t fd : fds)
    if (!npu_sim::heap_buffer(fd, nullptr))
      return npu_sim::fail(fn + ": descriptor " + std::to_string(fd) + " is not a live buffer");
  return 0;
}

// A new model in the live set, freed again unless kept: a load that throws leaves no model behind.
struct NewModel {
  FlatModel* model = nullptr;
  // The model enters the live set before the unique_ptr gives it up. If the map insert throws, the
  // unique_ptr still frees it.
  explicit NewModel(const char* path) {
    auto m = std::make_unique<FlatModel>(FlatModel{path, false});
    std::lock_guard<std::mutex> guard(flat_lock());
    flat_models()[m.get()] = m.get();
    model = m.release();
  }
  // Runs when load returns or throws before keep, removing the model from the live set and freeing
  // it.
  ~NewModel() {
    if (model) release(model);
  }
  // Hands the model to the caller and clears model, so the destructor then does nothing.
  FlatModel* keep() { return std::exchange(model, nullptr); }
};

// Null arguments fail through finish, which takes no fault because the result is already nonzero.
// An injected fault is taken before any model is made, so a faulted load leaves no handle.
int load(void** handle, const char* model_path, const char* param_path, npu_sim::FlatCall call, const char* op) {
  call.texts = {text(model_path), text(param_path)};
  call.model = text(model_path);
  if (!handle || !model_path || !param_path) return finish(call, op, npu_sim::fail(call.fn + ": null argument"));
  if (int code = npu_sim::take_fault(op)) return record(call, code);
  NewModel m(model_path);
  // The call is recorded and counted before keep. If any of these steps throws, NewModel frees the
  // model, the guard reports the exception, and *handle stays unset.
  record(call, 0);
  npu_sim::count_load(model_path);
  npu_sim::add_live_handles(1);
  *handle = m.keep();
  return 0;
}

}  // namespace

NPU_API int nolk_npu_env_init(int backend, const char* runtime, const char* dir) {
  return npu_sim::guarded("nolk_npu_env_init", [&] {
    // Records the call and applies any env_init fault. None of the arguments is checked.
    return finish({"nolk_npu_env_init", "", {text(runtime), text(dir)}, {backend}, {}, 0}, "env_init", 0);
  });
}

NPU_API int nolk_npu_init(void** handle, const char* model_path, int zero0, const char* param_path, int zero1,
                          int zero2, int level, int zero3) {
  return npu_sim::guarded("nolk_npu_init", [&] {
    return load(handle, model_path, param_path,
                {"nolk_npu_init", "", {}, {zero0, zero1, zero2, level, zero3}, {}, 0}, "init");
  });
}

NPU_API int nolk_npu_init_common(void** handle, const char* model_path, int zero0, const char* param_path, int zero1,
                                 const void* options) {
  return npu_sim::guarded("nolk_npu_init_common", [&] {
    npu_sim::FlatCall call{"nolk_npu_init_common", "", {}, {zero0, zero1}, {}, 0};
    if (!options) return finish(call, "init_common", npu_sim::fail("nolk_npu_init_common: null options"));
    // Reads the first 14 32-bit words of options with memcpy. options need not be aligned, but it
    // must hold at least 56 bytes.
    for (int i = 0; i < 14; ++i) {
      int32_t word;
      std::memcpy(&word, static_cast<const uint8_t*>(options) + 4 * i, 4);
      call.values.push_back(word);
    }
    return load(handle, model_path, param_path, call, "init_common");
  });
}

NPU_API int nolk_npu_deinit_common(void** handle) {
  return npu_sim::guarded("nolk_npu_deinit_common", [&] {
    // A null handle pointer and an unknown handle fail the same way.
    FlatModel* m = handle ? find(*handle) : nullptr;
    if (!m)
      return finish({"nolk_npu_deinit_common", "", {}, {}, {}, 0}, "deinit_common",
                    npu_sim::fail("nolk_npu_deinit_common: unknown handle"));
    // A faulted deinit keeps the model live and leaves *handle unchanged.
    if (int code = npu_sim::take_fault("deinit_common"))
      return record({"nolk_npu_deinit_common", m->path, {}, {}, {}, 0}, code);
    // The model goes whether or not the call can be recorded.
    std::string path = std::move(m->path);
    release(m);
    *handle = nullptr;
    npu_sim::add_live_handles(-1);
    // The inner guard catches any exception from counting or recording. The outer call therefore
    // still returns 0 once the model has been freed and the live count lowered.
    npu_sim::guarded("nolk_npu_deinit_common", [&] {
      npu_sim::count_deinit(path);
      return record({"nolk_npu_deinit_common", path, {}, {}, {}, 0}, 0);
    });
    return 0;
  });
}

NPU_API int nolk_npu_excute_common_usefd(void* handle, int zero0, const std::vector<int32_t>* inputs, int zero1,
                                         const std::vector<int32_t>* outputs) {
  return npu_sim::guarded("nolk_npu_excute_common_usefd", [&] {
    FlatModel* m = find(handle);
    npu_sim::FlatCall call{"nolk_npu_excute_common_usefd", m ? m->path : "", {}, {zero0, zero1}, {}, 0};
    if (!m || !inputs || !outputs)
      return finish(call, "excute_common", npu_sim::fail("nolk_npu_excute_common_usefd: bad arguments"));
    // Both lists are recorded before the descriptors are checked, so a rejected call still shows
    // what it was given.
    call.fds = {*inputs, *outputs};
    int result = check_fds(call.fn, *inputs);
    if (result == 0) result = check_fds(call.fn, *outputs);
    // Only an execution whose descriptors all pass is counted. An injected fault that finish
    // applies afterwards does not undo the count.
    if (result == 0) npu_sim::count_execution(m->path);
    return finish(call, "excute_common", result);
  });
}

NPU_API int nolk_npu_register_ion_tensor(void* handle, const std::vector<int32_t>* inputs,
                                         const std::vector<int32_t>* outputs) {
  return npu_sim::guarded("nolk_npu_register_ion_tensor", [&] {
    FlatModel* m = find(handle);
    npu_sim::FlatCall call{"nolk_npu_register_ion_tensor", m ? m->path : "", {}, {}, {}, 0};
    if (!m || !inputs || !outputs)
      return finish(call, "register_ion", npu_sim::fail("nolk_npu_register_ion_tensor: bad arguments"));
    call.fds = {*inputs, *outputs};
    int result = check_fds(call.fn, *inputs);
    if (result == 0) result = check_fds(call.fn, *outputs);
    // registered is set only when the checks pass and no injected fault fires.
    result = finish(call, "register_ion", result);
    if (result == 0) m->registered = true;
    return result;
  });
}

NPU_API int nolk_npu_deregister_ion_tensor(void* handle) {
  return npu_sim::guarded("nolk_npu_deregister_ion_tensor", [&] {
    FlatModel* m = find(handle);
    npu_sim::FlatCall call{"nolk_npu_deregister_ion_tensor", m ? m->path : "", {}, {}, {}, 0};
    // A second deregistration fails, because the first success clears registered.
    if (!m || !m->registered)
      return finish(call, "deregister_ion", npu_sim::fail("nolk_npu_deregister_ion_tensor: nothing registered"));
    int result = finish(call, "deregister_ion", 0);
    if (result == 0) m->registered = false;
    return result;
  });
}

NPU_API int nolk_npu_exchange_tensor(void* handle, const int32_t* sources, const int32_t* targets, int count) {
  return npu_sim::guarded("nolk_npu_exchange_tensor", [&] {
    FlatModel* m = find(handle);
    npu_sim::FlatCall call{"nolk_npu_exchange_tensor", m ? m->path : "", {}, {count}, {}, 0};
    // count must be positive here, since it sizes the copies below.
    if (!m || !sources || !targets || count <= 0)
      return finish(call, "exchange", npu_sim::fail("nolk_npu_exchange_tensor: bad arguments"));
    // sources and targets must each hold count entries. Both are copied into the record before
    // their descriptors are checked.
    call.fds = {std::vector<int32_t>(sources, sources + count), std::vector<int32_t>(targets, targets + count)};
    int result = check_fds(call.fn, call.fds[0]);
    if (result == 0) result = check_fds(call.fn, call.fds[1]);
    return finish(call, "exchange", result);
  });
}
