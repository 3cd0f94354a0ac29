// Choice of the processor cores the OpenMP workers run on, from the per-CPU cpufreq files.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace nolkllm {

// Folder holding the per-CPU sysfs entries.
inline const char kSysfsCpuRoot[] = "/sys/devices/system/cpu";

// Maximum frequency of one CPU in kHz: the highest frequency of its time_in_state statistics (0 for an
// empty file), else its cpuinfo_max_freq; -1 when neither can be read.
int getMaxFreqKHZ(int cpu, const std::string& sysfs_cpu_root = kSysfsCpuRoot);

// CPU ids ranked by maximum frequency, fastest first, and the index of the first core of the slowest
// cluster (0 when every core runs at the same maximum frequency).
struct CpuRanking {
  std::vector<int> sorted_cpu_ids;
  int little_cluster_offset = 0;
};

// The ranking shared by every runtime of the process; empty until a selection has built it.
CpuRanking& processCpuRanking();

// Sets the CPU affinity of thread `tid`; returns 0 or the failing system call's result.
using SetAffinityFn = int (*)(pid_t tid, size_t mask_bytes, const cpu_set_t* mask);
int schedSetAffinitySyscall(pid_t tid, size_t mask_bytes, const cpu_set_t* mask);

// Where the selection reads frequencies and how it pins threads. Tests point these at fake trees.
struct CoreSelectionEnv {
  std::string sysfs_cpu_root = kSysfsCpuRoot;
  SetAffinityFn set_affinity = schedSetAffinitySyscall;
};

// The environment the runtimes of this process use.
CoreSelectionEnv& processCoreSelectionEnv();

// Pins the calling thread to every CPU of `cpu_ids` (ids beyond the mask's 1024 bits are left out).
// Returns 0, or -1 after logging the failed system call.
int setSchedAffinity(const std::vector<int>& cpu_ids, const CoreSelectionEnv& env);

// Chooses the cores for a power mode and pins the calling thread's OpenMP workers to them:
// -1 no choice (4 threads, no pinning), 0 all cores, 1 the slowest cluster, 2 every core faster than
// the slowest cluster. The ranking is built from `cpu_count` CPUs on first use and reused afterwards.
// Returns the number of threads, -1 on failure, or `cpu_count` for modes 1 and 2 when all cores are
// alike (nothing pinned).
int selectCoreThreads(int power_mode, int cpu_count, CpuRanking& ranking, const CoreSelectionEnv& env);

}  // namespace nolkllm
