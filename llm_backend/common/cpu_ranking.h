// Ranking of the processor's CPUs by maximum frequency, and the frequency tiers a worker pool pins to.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Highest frequency in kHz listed for `cpu` in the cpufreq files under `sysfs_root` ("" on a device):
// the time-in-state statistics (0 when empty), else cpuinfo_max_freq; -1 when unknown.
int getMaxFreqKHZ(int cpu, const std::string& sysfs_root);

struct CpuRanking {
  std::vector<int> ids;    // fastest first; equal frequencies in exchange order
  std::vector<int> freqs;  // kHz, parallel to ids; -1 when unknown
  int big = 0;             // number of CPUs faster than the slowest ones (0 when all are equal)
  int prime = 0;           // 1 when a single fastest CPU forms a tier of its own
};

// Ranks CPUs 0..N-1 of the given maximum frequencies and logs the tiers.
CpuRanking sortCPUIdsByMaxFreq(const std::vector<int>& freqs);

// The CPUs a pool of `mode` runs on: 1 all but a single fastest CPU, 2 the slowest tier, else all.
std::vector<int> selectCpus(const CpuRanking& ranking, int mode);

}  // namespace qel
