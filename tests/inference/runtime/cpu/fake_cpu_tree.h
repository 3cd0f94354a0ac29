// Fake sysfs cpu folders and a recording affinity call, for the core-selection tests.
#pragma once

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "inference/runtime/cpu/cpu_cores.h"
#include "tests/support/test_paths.h"

namespace nolktest {

inline void writeTextFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A fresh folder where CPU i reports freqs_khz[i] through its cpuinfo_max_freq, or nothing at all when
// the entry is negative.
inline std::string fakeCpuTree(const std::string& name, const std::vector<int>& freqs_khz) {
  const std::filesystem::path root = std::filesystem::path(scratchDir()) / "cores" / name;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (size_t i = 0; i < freqs_khz.size(); ++i) {
    if (freqs_khz[i] >= 0) {
      writeTextFile(root / ("cpu" + std::to_string(i)) / "cpufreq" / "cpuinfo_max_freq",
                    std::to_string(freqs_khz[i]) + "\n");
    }
  }
  return root.string();
}

// Every pinning call made through recordAffinity; the calls fail while `fail` is set.
struct AffinityRecord {
  std::mutex mutex;
  std::vector<std::set<int>> masks;
  std::set<pid_t> threads;
  std::vector<size_t> sizes;
  bool fail = false;
};

inline AffinityRecord& affinityRecord() {
  static AffinityRecord record;
  return record;
}

inline int recordAffinity(pid_t tid, size_t mask_bytes, const cpu_set_t* mask) {
  AffinityRecord& r = affinityRecord();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::set<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, mask)) cpus.insert(i);
  }
  r.masks.push_back(cpus);
  r.threads.insert(tid);
  r.sizes.push_back(mask_bytes);
  return r.fail ? -1 : 0;
}

// Clears the record and returns an environment reading `root` and pinning through the record.
inline nolkllm::CoreSelectionEnv fakeCoreEnv(const std::string& root, bool fail_affinity = false) {
  AffinityRecord& r = affinityRecord();
  r.masks.clear();
  r.threads.clear();
  r.sizes.clear();
  r.fail = fail_affinity;
  return nolkllm::CoreSelectionEnv{root, recordAffinity};
}

inline std::set<int> cpuRange(int first, int last) {
  std::set<int> s;
  for (int i = first; i <= last; ++i) s.insert(i);
  return s;
}

}  // namespace nolktest
