// Ranking of the device's cores by maximum frequency, and the core groups the worker pool pins to.
#pragma once

#include <string>
#include <vector>

namespace qel {

struct CpuRanking {
  std::vector<int> ids;        // fastest first
  std::vector<int> freqs_khz;  // parallel to ids; -1 when unknown
  int skip = 0;                // 1 when the list starts with a single fastest core
  int little_start = 0;        // first index of the lowest-frequency group; 0 when all are equal
};

// Maximum frequency of `cpu` in kHz from the cpufreq files under `sysfs_root` ("" on a device): the
// highest time_in_state entry (0 when the file is empty), else cpuinfo_max_freq; -1 when neither gives one.
int getMaxFreqKHZ(int cpu, const std::string& sysfs_root);

// Ranks cores 0..n-1 whose frequencies are `freqs_khz` and logs the groups found.
CpuRanking sortCPUIdsByMaxFreq(const std::vector<int>& freqs_khz);

// The cores of a pool mode: 1 all but a single fastest core, 2 the lowest-frequency group, else all.
std::vector<int> cpus_for_mode(const CpuRanking& ranking, int mode);

}  // namespace qel
