/*
 * Opens the DSP stub library with dlopen, looks up each entry point by name into the shared table,
 * and forwards calls through wrappers that check their slot first. loadHexagonStubLib must succeed
 * before the wrappers do real work. Until then, and for any name the library lacks, each wrapper
 * returns its failure value.
 */
#include "base/shared_library/hexagon_stub_lib.h"

#include <dlfcn.h>

#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

template <typename Fn>
void bind(void* handle, const char* name, const std::string& path, Fn& slot) {
  // A missing symbol leaves the slot null and logs under the name "load"; binding goes on with the
  // next name.
  slot = reinterpret_cast<Fn>(dlsym(handle, name));
  if (slot == nullptr) {
    NOLK_LOGE_F("load", "failed to load %s from %s", name, path.c_str());
    return;
  }
  NOLK_LOGD("load %s from %s", name, path.c_str());
}

}  // namespace

HexagonStubLib& hexagonStubLib() {
  // Value-initialised, so the handle and every function slot start null.
  static HexagonStubLib lib{};
  return lib;
}

bool loadHexagonStubLib(const std::string& path) {
  HexagonStubLib& lib = hexagonStubLib();
  // A later call with a different path still returns true and keeps the first library.
  if (lib.handle != nullptr) return true;
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* error = dlerror();
    NOLK_LOGE_F("load", "failed to load DSP BASE library from path %s, error code: %s", path.c_str(),
                error != nullptr ? error : "");
    return false;
  }
  bind(handle, "create_nolk_dsp_engine", path, lib.create_engine);
  bind(handle, "nolk_dsp_config", path, lib.config);
  bind(handle, "nolk_dsp_forward_single_in_single_out", path, lib.forward_single_in_single_out);
  bind(handle, "nolk_dsp_forward_single_in_multi_out", path, lib.forward_single_in_multi_out);
  bind(handle, "nolk_dsp_release", path, lib.release);
  bind(handle, "nolk_dsp_init_from_path", path, lib.init_from_path);
  bind(handle, "nolk_dsp_init", path, lib.init);
  bind(handle, "nolk_hexagon_env_init", path, lib.env_init);
  bind(handle, "nolk_hexagon_env_release", path, lib.env_release);
  // The handle is stored only after all binds. A failed dlopen leaves the table unbound, so a
  // later call may try again.
  lib.handle = handle;
  return true;
}

void* dspCreateEngine() {
  auto fn = hexagonStubLib().create_engine;
  // Engine creation signals failure with the pointer value -1, not null, so callers must test for
  // that value.
  return fn != nullptr ? fn() : reinterpret_cast<void*>(-1);
}

int dspEnvInit(int session, int timeout_ms, int level) {
  auto fn = hexagonStubLib().env_init;
  return fn != nullptr ? fn(session, timeout_ms, level) : -1;
}

int dspEnvRelease() {
  auto fn = hexagonStubLib().env_release;
  return fn != nullptr ? fn() : -1;
}

int dspConfig(void* engine, int mode, int timeout_ms, int level, int flags) {
  auto fn = hexagonStubLib().config;
  return fn != nullptr ? fn(engine, mode, timeout_ms, level, flags) : -1;
}

int dspInit(void* engine, const void* param, int param_len, const void* bin, int bin_len) {
  auto fn = hexagonStubLib().init;
  return fn != nullptr ? fn(engine, param, param_len, bin, bin_len) : -1;
}

int dspForwardSingleInSingleOut(void* engine, const void* input, int input_id, int input_count, void* output,
                                int output_id, int output_count) {
  auto fn = hexagonStubLib().forward_single_in_single_out;
  return fn != nullptr ? fn(engine, input, input_id, input_count, output, output_id, output_count) : -1;
}

int dspRelease(void* engine) {
  auto fn = hexagonStubLib().release;
  return fn != nullptr ? fn(engine) : -1;
}

}  // namespace nolkllm
