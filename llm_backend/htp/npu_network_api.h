// Calls of the HTP NPU wrapper library (libnolk_npu_network.so, linked by name) that this library
// makes. Each returns 0 on success.
#pragma once

extern "C" {

// Brings up the wrapper with runtime `backend` (3: the QNN HTP runtime) from `runtime` in `dir`.
int nolk_npu_env_unsignedinit(int backend, const char* runtime, const char* dir);
int nolk_npu_env_deinit();
// Verbosity of the wrapper's own log.
void nolk_npu_debug_level(int level);
}
