/*
 * Reads each CPU's highest cpufreq frequency, ranks the CPUs fastest first and derives the tier
 * sizes that selectCpus turns into a CPU list. Files are opened through nolkfile::open_regular,
 * and its result decides whether to try the next file or give up.
 */
#include "llm_backend/common/cpu_ranking.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/file/open_file.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {

// The file `pattern` names for `cpu` under `root`, opened into `*f`.
nolkfile::Opened open_cpu_file(const std::string& root, const char* pattern, int cpu, std::FILE** f) {
  char path[256];
  std::snprintf(path, sizeof(path), pattern, cpu);
  return nolkfile::open_regular("getMaxFreqKHZ", log_refused, f, root + path);
}

float ghz(int khz) { return static_cast<float>(khz) / 1000000.0f; }

}  // namespace

int getMaxFreqKHZ(int cpu, const std::string& sysfs_root) {
  std::FILE* f = nullptr;
  nolkfile::Opened opened =
      open_cpu_file(sysfs_root, "/sys/devices/system/cpu/cpufreq/stats/cpu%d/time_in_state", cpu, &f);
  // Only a missing first statistics file leads to the per-CPU one; a failed allocation ends the
  // lookup with -1.
  if (opened == nolkfile::Opened::kMissing)
    opened = open_cpu_file(sysfs_root, "/sys/devices/system/cpu/cpu%d/cpufreq/stats/time_in_state", cpu, &f);
  if (opened == nolkfile::Opened::kNoMemory) return -1;
  // When no statistics file was opened, cpuinfo_max_freq is the fallback.
  if (f) {
    int max_freq = 0;
    int freq = 0;
    while (std::fscanf(f, "%d %*d", &freq) == 1) max_freq = std::max(max_freq, freq);
    std::fclose(f);
    return max_freq;
  }
  if (open_cpu_file(sysfs_root, "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", cpu, &f) !=
      nolkfile::Opened::kYes)
    return -1;
  int max_freq = -1;
  const int converted = std::fscanf(f, "%d", &max_freq);
  std::fclose(f);
  if (converted == 1) return max_freq;
  QEL_LOGE("%s: Unable to get cpuinfo_max_freq!", "getMaxFreqKHZ");
  return -1;
}

CpuRanking sortCPUIdsByMaxFreq(const std::vector<int>& freqs) {
  CpuRanking r;
  r.freqs = freqs;
  const int n = static_cast<int>(freqs.size());
  for (int i = 0; i < n; ++i) r.ids.push_back(i);
  // An empty list returns here, before front() and back() would read past the end.
  if (n == 0) return r;
  // Exchange ordering: CPUs of equal frequency end in the order this exact procedure leaves them.
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      if (r.freqs[i] < r.freqs[j]) {
        std::swap(r.freqs[i], r.freqs[j]);
        std::swap(r.ids[i], r.ids[j]);
      }
    }
  }
  const int fmax = r.freqs.front();
  const int fmin = r.freqs.back();
  // Equal frequencies everywhere leave big and prime at 0, so every mode selects all CPUs.
  if (fmax == fmin) {
    QEL_LOGD("%s: %d cores : %0.2f GHz\n", "sortCPUIdsByMaxFreq", n, ghz(fmax));
    return r;
  }
  while (r.freqs[r.big] > fmin) ++r.big;
  if (r.freqs[1] == fmax) {
    QEL_LOGD("%s:\n %d big cores : %0.2f GHz\n %d little cores : %0.2fGhz", "sortCPUIdsByMaxFreq", r.big, ghz(fmax),
             n - r.big, ghz(fmin));
  } else {
    // A lone fastest CPU: sorted 3.0, 2.4 x3, 1.8 x4 GHz gives big 4 and prime 1, so mode 1 keeps
    // seven CPUs and mode 2 keeps the four slowest.
    r.prime = 1;
    QEL_LOGD("%s:\n %d big cores : %0.2f GHz\n %d mid cores : %0.2f GHz\n %d little cores : %0.2fGhz",
             "sortCPUIdsByMaxFreq", 1, ghz(fmax), r.big - 1, ghz(r.freqs[1]), n - r.big, ghz(fmin));
  }
  return r;
}

std::vector<int> selectCpus(const CpuRanking& ranking, int mode) {
  const int skip = mode == 1 ? ranking.prime : mode == 2 ? ranking.big : 0;
  return std::vector<int>(ranking.ids.begin() + skip, ranking.ids.end());
}

}  // namespace qel
