// HTP wrapper stand-in: weight-shared graph sets of simulator graphs, with ION buffers registered per
// graph. Execution reads every tensor at the offset registered for it, so an offset the backend moved
// without registering again is read where it was.
#include "nolk_npu_network.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/sim_state.h"
#include "htp/htp_model.h"

// C linkage and default visibility keep each entry point's name unmangled and exported from the
// shared library even when other symbols are hidden.
#define NPU_API extern "C" __attribute__((visibility("default")))

namespace {

// Made without allocating and never torn down (a mutex of this library has no destructor to run).
std::mutex& model_lock() {
  static std::mutex m;
  return m;
}

// Copies four bytes starting at byte `at` with memcpy, so the offset need not be aligned; the
// value is taken in host byte order.
uint32_t read_u32(const uint8_t* p, size_t at) {
  uint32_t v;
  std::memcpy(&v, p + at, 4);
  return v;
}

// A handle is the HtpModel pointer that nolk_npu_init_weights_shared released into it; it is cast
// back without any check.
npu_sim::HtpModel* model(void* handle) { return static_cast<npu_sim::HtpModel*>(handle); }

}  // namespace

NPU_API int nolk_npu_env_unsignedinit(int backend, const char* runtime, const char* dir) {
  return npu_sim::guarded("nolk_npu_env_unsignedinit", [&] {
    npu_sim::record_env(backend, runtime, dir);
    // The call is recorded before a fault queued with fail_next for "env" is taken, so a test sees
    // the arguments even when the call is made to fail.
    if (int code = npu_sim::take_fault("env")) return code;
    return runtime && dir ? 0 : npu_sim::fail("nolk_npu_env_unsignedinit: null argument");
  });
}

NPU_API int nolk_npu_env_deinit() {
  return npu_sim::guarded("nolk_npu_env_deinit", [] {
    npu_sim::record_env_deinit();
    return 0;
  });
}
// The level is ignored.
NPU_API void nolk_npu_debug_level(int) {}

// No copy per caller or thread: a thread-local string would have its destructor registered on the
// caller's thread, which asks the heap for memory and ends the process when there is none.
NPU_API const char* nolk_npu_version() { return npu_sim::htp_version(); }

NPU_API int nolk_npu_init_weights_shared(void** handle, const char* path, int zero, const char** param_paths,
                                         void* reserved, const void* options, const int* graph_ids, int count,
                                         uint64_t* shared_slot, uint64_t init_size) {
  return npu_sim::guarded("nolk_npu_init_weights_shared", [&] {
    if (!handle || !path || !param_paths || !options || !graph_ids || !shared_slot || count <= 0)
      return npu_sim::fail("nolk_npu_init_weights_shared: null argument");
    if (int code = npu_sim::take_fault("init_weights_shared")) return code;
    if (zero != 0 || reserved) return npu_sim::fail(std::string(path) + ": fixed arguments must be 0 and null");
    const auto* o = static_cast<const uint8_t*>(options);
    // The performance level (the word at byte 4) and all 14 option words are recorded before they
    // are checked, so a rejected block is still visible to a test.
    npu_sim::record_load(static_cast<int>(read_u32(o, 4)), o, 56);
    for (size_t i = 0; i < 56; i += 4) {
      uint32_t v = read_u32(o, i);
      // Words at bytes 0 and 40 must be 1, byte 4 may hold any level, and the other 11 words must
      // be 0; for example, a 3 at byte 8 fails with "option word at byte 8 is 3".
      if ((i == 0 || i == 40) ? v != 1 : (i != 4 && v != 0))
        return npu_sim::fail(std::string(path) + ": option word at byte " + std::to_string(i) + " is " + std::to_string(v));
    }
    // Each id must equal its position: {0, 1, 2} passes and {0, 2, 1} fails at k = 1.
    for (int k = 0; k < count; ++k)
      if (graph_ids[k] != k) return npu_sim::fail(std::string(path) + ": graph ids must be 0..n-1");
    // Held in a unique_ptr, so a failed load frees the model; ownership passes to the caller only
    // after the load has been counted.
    auto m = std::make_unique<npu_sim::HtpModel>();
    std::string error;
    if (!npu_sim::load_htp_model(path, param_paths, graph_ids, count, m.get(), &error)) return npu_sim::fail(error);
    npu_sim::count_load(path);
    // The live-handle count rises only on success and falls by one in
    // nolk_npu_deinit_weights_shared.
    npu_sim::add_live_handles(1);
    *handle = m.release();
    return 0;
  });
}

NPU_API int nolk_npu_deinit_weights_shared(void** handle) {
  return npu_sim::guarded("nolk_npu_deinit_weights_shared", [&] {
    if (!handle || !*handle) return npu_sim::fail("nolk_npu_deinit_weights_shared: no model");
    // The model goes whether or not its count can be kept.
    npu_sim::guarded("nolk_npu_deinit_weights_shared", [&] {
      npu_sim::count_deinit(model(*handle)->path);
      return 0;
    });
    npu_sim::add_live_handles(-1);
    // Clearing the slot after the delete makes a second deinit with the same slot fail with "no
    // model" instead of deleting again.
    delete model(*handle);
    *handle = nullptr;
    return 0;
  });
}

NPU_API int nolk_npu_register_ion_tensor_fd_shared(void* handle, int graph_id, const ion_tensor_entry* inputs,
                                                   int input_count, const ion_tensor_entry* outputs,
                                                   int output_count) {
  return npu_sim::guarded("nolk_npu_register_ion_tensor_fd_shared", [&] {
    if (!handle) return npu_sim::fail("register: no model");
    if (int code = npu_sim::take_fault("register")) return code;
    // A single process-wide mutex covers every model, so registration, deregistration, execution
    // and LoRA application never overlap, even on different handles; a queued fault is taken
    // before the lock.
    std::lock_guard<std::mutex> guard(model_lock());
    return npu_sim::register_tensors(*model(handle), graph_id, inputs, input_count, outputs, output_count);
  });
}

NPU_API int nolk_npu_deregister_ion_tensor_fd_shared_common(void* handle, int graph_id, int inputs_only) {
  return npu_sim::guarded("nolk_npu_deregister_ion_tensor_fd_shared_common", [&] {
    if (!handle) return npu_sim::fail("deregister: no model");
    if (int code = npu_sim::take_fault("deregister")) return code;
    std::lock_guard<std::mutex> guard(model_lock());
    // Any non-zero inputs_only becomes true.
    return npu_sim::deregister_tensors(*model(handle), graph_id, inputs_only != 0);
  });
}

NPU_API int nolk_npu_excute_weights_shared(void* handle, int graph_id) {
  return npu_sim::guarded("nolk_npu_excute_weights_shared", [&] {
    if (!handle) return npu_sim::fail("execute: no model");
    if (int code = npu_sim::take_fault("exec")) return code;
    std::lock_guard<std::mutex> guard(model_lock());
    return npu_sim::execute_graph(*model(handle), graph_id);
  });
}

NPU_API int nolk_npu_init_apply_lora(void* handle, int graph_id, const char* path, int zero) {
  return npu_sim::guarded("nolk_npu_init_apply_lora", [&] {
    // The argument checks come before the fault queue, so bad arguments fail even when a fault is
    // queued, and the queued fault stays pending.
    if (!handle || !path || zero != 0) return npu_sim::fail("apply_lora: bad arguments");
    if (int code = npu_sim::take_fault("apply_lora")) return code;
    std::lock_guard<std::mutex> guard(model_lock());
    return npu_sim::apply_lora(*model(handle), graph_id, path);
  });
}
