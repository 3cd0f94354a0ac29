/*
 * Ranks CPUs by the maximum frequency read from sysfs and picks a set of CPUs for a power mode.
 * Mode 0 takes all CPUs, mode 1 the slowest cluster and mode 2 the faster ones. OpenMP is then set
 * to that many threads, and every worker is pinned to the whole set. The ranking and the
 * environment are function-local statics; the ranking is built on the first selectCoreThreads call
 * that finds it empty. A frequency comes from a time_in_state table when one opens, otherwise from
 * cpuinfo_max_freq.
 */
#include "inference/runtime/cpu/cpu_cores.h"

#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/file/open_file.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// A frequency file that is not there leaves the frequency unknown; one not opened for want of memory says
// so as well.
File openFile(const std::string& path) {
  std::FILE* file = nullptr;
  nolkfile::open_file("getMaxFreqKHZ", NOLK_REFUSED_LINE, [&] {
    file = std::fopen(path.c_str(), "rb");
    return file != nullptr;
  });
  // A null file gives an empty File, and unique_ptr never calls fclose on null.
  return File(file, &std::fclose);
}

// Highest frequency listed in a time_in_state file ("<kHz> <time>" per line).
int highestListedFreq(FILE* f) {
  int highest = 0;
  int freq = 0;
  // `%*d` skips the time column. Reading stops at end of file or at the first line that does not
  // parse, and an empty table gives 0.
  while (!std::feof(f) && std::fscanf(f, "%d %*d", &freq) == 1) {
    if (freq > highest) highest = freq;
  }
  return highest;
}

// Ranks CPUs 0..count-1 by maximum frequency. The exchange sort never swaps equal frequencies.
int buildRanking(int cpu_count, CpuRanking& ranking, const CoreSelectionEnv& env) {
  if (cpu_count < 0) {
    NOLK_LOGE_F("_getNumThreads", "global_cpu_count is less than 1");
    return -1;
  }
  std::vector<int>& ids = ranking.sorted_cpu_ids;
  ids.resize(cpu_count);
  for (int i = 0; i < cpu_count; ++i) ids[i] = i;
  ranking.little_cluster_offset = 0;
  // Catches a count of 0, which passes the negative check above.
  if (ids.empty()) {
    NOLK_LOGE_F("_getNumThreads", "sorted_cpu_ids is empty!");
    return -1;
  }
  std::vector<int> freq(cpu_count);
  for (int i = 0; i < cpu_count; ++i) freq[i] = getMaxFreqKHZ(i, env.sysfs_cpu_root);
  for (int j = 0; j < cpu_count; ++j) {
    for (int k = j + 1; k < cpu_count; ++k) {
      // The sort is descending. CPUs with an unknown frequency (-1) sink to the end.
      if (freq[j] < freq[k]) {
        std::swap(ids[j], ids[k]);
        std::swap(freq[j], freq[k]);
      }
    }
  }
  const int last = cpu_count - 1;
  auto ghz = [&](int i) { return freq[i] / 1e6; };
  // Equal first and last frequencies mean one cluster, so the offset stays 0.
  if (freq[0] == freq[last]) {
    NOLK_LOGD(" %d cores : %0.2f GHz\n", cpu_count, ghz(0));
  } else {
    int offset = 1;
    while (freq[offset] > freq[last]) ++offset;
    ranking.little_cluster_offset = offset;
    // A single fastest CPU is reported as big, and the ones up to the offset as mid.
    if (freq[0] > freq[1]) {
      NOLK_LOGD(" %d big cores : %0.2f GHz\n %d mid cores : %0.2f GHz\n %d little cores : %0.2fGhz", 1, ghz(0),
                offset - 1, ghz(1), cpu_count - offset, ghz(last));
    } else {
      NOLK_LOGD(" %d big cores : %0.2f GHz\n %d little cores : %0.2fGhz", offset, ghz(0), cpu_count - offset,
                ghz(last));
    }
  }
  NOLK_LOGD("little_cluster_offset : %d", ranking.little_cluster_offset);
  return 0;
}

}  // namespace

int getMaxFreqKHZ(int cpu, const std::string& sysfs_cpu_root) {
  const std::string id = std::to_string(cpu);
  File stats = openFile(sysfs_cpu_root + "/cpufreq/stats/cpu" + id + "/time_in_state");
  if (!stats) stats = openFile(sysfs_cpu_root + "/cpu" + id + "/cpufreq/stats/time_in_state");
  // A stats file that opens is used even when it yields 0; in that case cpuinfo_max_freq is not
  // tried.
  if (stats) return highestListedFreq(stats.get());

  File max_freq = openFile(sysfs_cpu_root + "/cpu" + id + "/cpufreq/cpuinfo_max_freq");
  if (!max_freq) return -1;
  int freq = 0;
  if (std::fscanf(max_freq.get(), "%d", &freq) != 1) {
    NOLK_LOGE("Unable to get cpuinfo_max_freq!");
    return -1;
  }
  return freq;
}

CpuRanking& processCpuRanking() {
  static CpuRanking ranking;
  return ranking;
}

int schedSetAffinitySyscall(pid_t tid, size_t mask_bytes, const cpu_set_t* mask) {
  return static_cast<int>(syscall(__NR_sched_setaffinity, tid, mask_bytes, mask));
}

CoreSelectionEnv& processCoreSelectionEnv() {
  static CoreSelectionEnv env;
  return env;
}

int setSchedAffinity(const std::vector<int>& cpu_ids, const CoreSelectionEnv& env) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int id : cpu_ids) {
    // Ids outside the range a cpu_set_t can hold are dropped.
    if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &mask);
  }
  // Only the calling thread is bound, which is why each worker must run this itself.
  const pid_t tid = static_cast<pid_t>(syscall(__NR_gettid));
  const int result = env.set_affinity(tid, sizeof(mask), &mask);
  if (result != 0) {
    NOLK_LOGE("syscall error %d\n", result);
    return -1;
  }
  return 0;
}

int selectCoreThreads(int power_mode, int cpu_count, CpuRanking& ranking, const CoreSelectionEnv& env) {
  // Mode -1 returns 4 threads without ranking or binding any CPU.
  if (power_mode == -1) return 4;
  // The first ranking is kept, so later calls with a different cpu_count reuse it.
  if (ranking.sorted_cpu_ids.empty() && buildRanking(cpu_count, ranking, env) != 0) return -1;

  const std::vector<int>& ids = ranking.sorted_cpu_ids;
  const int offset = ranking.little_cluster_offset;
  // On one cluster, modes other than 0 return cpu_count without binding.
  if (power_mode != 0 && offset == 0) {
    NOLK_LOGE_F("_getNumThreads", "SMP cpu power_mode not supported \n");
    return cpu_count;
  }
  std::vector<int> chosen;
  switch (power_mode) {
    case 0: chosen = ids; break;
    case 1: chosen.assign(ids.begin() + offset, ids.end()); break;
    case 2: chosen.assign(ids.begin(), ids.begin() + offset); break;
    default:
      NOLK_LOGE_F("_getNumThreads", "power_mode %d not supported\n", power_mode);
      return -1;
  }

  // Every worker of the pool is bound to the whole chosen set, one iteration per worker.
  const int k = static_cast<int>(chosen.size());
  // Dynamic adjustment is turned off so the team has exactly k threads.
  omp_set_dynamic(0);
  omp_set_num_threads(k);
  std::vector<int> results(k, 0);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < k; ++i) results[i] = setSchedAffinity(chosen, env);
  for (int r : results) {
    // The call fails if any worker failed to bind; otherwise it returns the thread count.
    if (r == -1) return -1;
  }
  return k;
}

}  // namespace nolkllm
