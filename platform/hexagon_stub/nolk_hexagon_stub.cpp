// Stand-in of the Hexagon DSP stub library: a deterministic forward computed on the CPU from the net's
// binary blob, with failures chosen by the parameter blob (see hexagon_stub_state.h).
#include "nolk_hexagon_stub.h"

#include <android/log.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/utils/entry_guard.h"
#include "hexagon_stub_state.h"

namespace {

// One per handle from create_nolk_dsp_engine. Its three results come from the parameter blob at
// init. initialised is set only when the init result is 0, so an engine whose init failed refuses
// every forward.
struct Engine {
  bool initialised = false;
  int init_result = 0;
  int forward_result = 0;
  int release_result = 0;
  std::vector<uint8_t> bin;
};

// The value of "<key>=<n>" in the parameter blob, or `fallback`.
[[maybe_unused]] int directive(const std::string& param, const std::string& key, int fallback) {
  // A key counts only at the start of the blob or after a space or newline. For "reinit=2 init=5",
  // the first find lands inside "reinit" after an 'e', so the search moves on and returns 5. A
  // value with no digits parses as 0.
  const std::string word = key + "=";
  size_t at = param.find(word);
  while (at != std::string::npos && at != 0 && param[at - 1] != ' ' && param[at - 1] != '\n') {
    at = param.find(word, at + 1);
  }
  if (at == std::string::npos) return fallback;
  return static_cast<int>(std::strtol(param.c_str() + at + word.size(), nullptr, 10));
}

[[maybe_unused]] void log_refusal(const char* entry, const char* what) {
  __android_log_print(ANDROID_LOG_ERROR, "hexagon_stub", "%s: %s", entry, what);
}

}  // namespace

extern "C" {

// The count rises even when the nothrow allocation fails and the handle is null.
void* create_nolk_dsp_engine(void) {
  ++hexagonStubRecord().engines_created;
  return new (std::nothrow) Engine;
}

// The arguments are recorded before the chosen result is read, so a refused init is still visible
// to a test. env_up changes only on a result of 0.
int nolk_hexagon_env_init(int session, int timeout_ms, int level) {
  HexagonStubRecord& r = hexagonStubRecord();
  ++r.env_init_calls;
  r.env_init_args[0] = session;
  r.env_init_args[1] = timeout_ms;
  r.env_init_args[2] = level;
  const int result = hexagonStubEnvInitResult();
  if (result == 0) r.env_up = true;
  return result;
}

int nolk_hexagon_env_release(void) {
  HexagonStubRecord& r = hexagonStubRecord();
  ++r.env_release_calls;
  const int result = hexagonStubEnvReleaseResult();
  if (result == 0) r.env_up = false;
  return result;
}

// Arguments are recorded for a null engine too, which then answers -1.
int nolk_dsp_config(void* engine, int mode, int timeout_ms, int level, int flags) {
  HexagonStubRecord& r = hexagonStubRecord();
  ++r.config_calls;
  r.config_args[0] = mode;
  r.config_args[1] = timeout_ms;
  r.config_args[2] = level;
  r.config_args[3] = flags;
  return engine == nullptr ? -1 : 0;
}

// The variant built without init proves the engine's handling of a missing entry point.
#ifndef HEXAGON_STUB_WITHOUT_INIT
int nolk_dsp_init(void* engine, const void* param, int param_len, const void* bin, int bin_len) {
  // The lengths are recorded before the arguments are checked, so a rejected call still shows what
  // it was given.
  HexagonStubRecord& r = hexagonStubRecord();
  ++r.init_calls;
  r.init_param_len = param_len;
  r.init_bin_len = bin_len;
  auto* e = static_cast<Engine*>(engine);
  if (e == nullptr || param_len < 0 || bin_len < 0 || (param_len > 0 && param == nullptr) ||
      (bin_len > 0 && bin == nullptr)) {
    return -1;
  }
  // Like the library stood in for, it answers with a code and never throws: an init without memory for
  // its copies is refused (-1) and leaves the engine as it was.
  return nolkguard::guarded("nolk_dsp_init", -1, [&] {
    const std::string text(static_cast<const char*>(param), static_cast<size_t>(param_len));
    Engine next;
    next.init_result = directive(text, "init", 0);
    next.forward_result = directive(text, "forward", 0);
    next.release_result = directive(text, "release", 0);
    const auto* b = static_cast<const uint8_t*>(bin);
    next.bin.assign(b, b + bin_len);
    // A non-zero "init=" leaves the engine uninitialised, but its copies and other results are
    // still kept.
    next.initialised = next.init_result == 0;
    *e = std::move(next);
    return e->init_result;
  }, log_refusal);
}
#endif

// Loading from a path is not supported and always answers -1.
int nolk_dsp_init_from_path(void*, const char*) { return -1; }

int nolk_dsp_forward_single_in_single_out(void* engine, const void* input, int input_id, int input_count,
                                          void* output, int output_id, int output_count) {
  HexagonStubRecord& r = hexagonStubRecord();
  ++r.forward_calls;
  r.forward_args[0] = input_id;
  r.forward_args[1] = input_count;
  r.forward_args[2] = output_id;
  r.forward_args[3] = output_count;
  auto* e = static_cast<Engine*>(engine);
  // Bad arguments and an engine without a successful init both answer -2. This is distinct from
  // any code chosen with "forward=".
  if (e == nullptr || !e->initialised || input == nullptr || output == nullptr || input_count <= 0 ||
      output_count <= 0) {
    return -2;
  }
  // A chosen forward failure returns before the output is touched.
  if (e->forward_result != 0) return e->forward_result;
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  const size_t bin_len = e->bin.size();
  for (int i = 0; i < output_count; ++i) {
    // For input {10, 20}, bin {1, 2, 3} and output_count 4, the output is {11, 22, 13, 21}. The
    // sum wraps, so 255 + 1 writes 0.
    const uint8_t add = bin_len == 0 ? 0 : e->bin[static_cast<size_t>(i) % bin_len];
    out[i] = static_cast<uint8_t>(in[i % input_count] + add);
  }
  return 0;
}

// The multi-output form is not supported and always answers -1.
int nolk_dsp_forward_single_in_multi_out(void*, const void*, int, int, void**, const int*, const int*, int) {
  return -1;
}

// The count rises even for a null handle. Otherwise the engine is deleted and its "release="
// result is returned, so the handle is gone whatever that result is.
int nolk_dsp_release(void* engine) {
  ++hexagonStubRecord().release_calls;
  auto* e = static_cast<Engine*>(engine);
  if (e == nullptr) return -1;
  const int result = e->release_result;
  delete e;
  return result;
}

}  // extern "C"
