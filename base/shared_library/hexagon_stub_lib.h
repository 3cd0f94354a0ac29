// The Hexagon DSP stub library is not linked: it is opened once per process from the directory the first
// DSP build names, and its functions are bound by name into one table. A function whose name was not
// found is skipped by its wrapper, which then answers -1 (the engine creation: the handle value -1).
#pragma once

#include <string>

#include "platform/hexagon_stub/include/nolk_hexagon_stub.h"

namespace nolkllm {

struct HexagonStubLib {
  void* handle;
  decltype(&create_nolk_dsp_engine) create_engine;
  decltype(&nolk_dsp_config) config;
  decltype(&nolk_dsp_forward_single_in_single_out) forward_single_in_single_out;
  decltype(&nolk_dsp_forward_single_in_multi_out) forward_single_in_multi_out;
  decltype(&nolk_dsp_release) release;
  decltype(&nolk_dsp_init_from_path) init_from_path;
  decltype(&nolk_dsp_init) init;
  decltype(&nolk_hexagon_env_init) env_init;
  decltype(&nolk_hexagon_env_release) env_release;
};

// The process-wide table, zeroed on first use.
HexagonStubLib& hexagonStubLib();

// Opens the library at `path` and binds every name found, unless a library is bound already (then the
// path is not used). False when the library cannot be opened.
bool loadHexagonStubLib(const std::string& path);

// Wrappers of the bound functions.
void* dspCreateEngine();
int dspEnvInit(int session, int timeout_ms, int level);
int dspEnvRelease();
int dspConfig(void* engine, int mode, int timeout_ms, int level, int flags);
int dspInit(void* engine, const void* param, int param_len, const void* bin, int bin_len);
int dspForwardSingleInSingleOut(void* engine, const void* input, int input_id, int input_count, void* output,
                                int output_id, int output_count);
int dspRelease(void* engine);

}  // namespace nolkllm
