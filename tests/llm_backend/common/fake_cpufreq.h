// Fake sysfs trees for the CPU ranking and the worker pool: cpufreq files under a root in the scratch
// folder, which the code under test reads instead of the device's.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

namespace fakecpufreq {

// Writes `text` to `path`, making its folders.
inline void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A fresh root whose CPUs report the given maximum frequencies through cpuinfo_max_freq.
inline std::string tree(const std::string& name, const std::vector<int>& khz) {
  const std::string root = nolktest::scratchDir() + "/" + name;
  std::filesystem::remove_all(root);
  for (size_t cpu = 0; cpu < khz.size(); ++cpu)
    write(root + "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpufreq/cpuinfo_max_freq",
          std::to_string(khz[cpu]) + "\n");
  return root;
}

}  // namespace fakecpufreq
