// Test-only NPU wrapper environment calls: recorded with their arguments, results set by the test.
#include "npu_env_probe.h"

#include "llm_backend/htp/npu_network_api.h"

NpuEnvProbe& npu_env_probe() {
  static NpuEnvProbe probe;
  return probe;
}

extern "C" int nolk_npu_env_unsignedinit(int backend, const char* runtime, const char* dir) {
  npu_env_probe().calls.push_back("init " + std::to_string(backend) + " " + runtime + " " + dir);
  return npu_env_probe().init_result;
}

extern "C" int nolk_npu_env_deinit() {
  npu_env_probe().calls.push_back("deinit");
  return npu_env_probe().deinit_result;
}
