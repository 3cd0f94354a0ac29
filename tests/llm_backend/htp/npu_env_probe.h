// Records the NPU wrapper's environment calls made by the code under test.
#pragma once

#include <string>
#include <vector>

struct NpuEnvProbe {
  std::vector<std::string> calls;  // "init <backend> <runtime> <dir>" or "deinit"
  int init_result = 0;
  int deinit_result = 0;
};

NpuEnvProbe& npu_env_probe();
