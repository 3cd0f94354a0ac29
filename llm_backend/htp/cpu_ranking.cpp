/*
 * Reads each core's highest frequency from cpufreq files and ranks the cores fastest first. The
 * ranking marks where a lone fastest core ends and where the lowest-frequency group begins.
 * cpus_for_mode slices the ranked ids at those two marks for a pool mode.
 */
#include "llm_backend/htp/cpu_ranking.h"

#include <cstdio>
#include <utility>

#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {

// The formatted path is cut to fit 256 bytes, terminator included, before sysfs_root is put in
// front of it.
std::FILE* open_cpu_file(const std::string& root, const char* pattern, int cpu) {
  char path[256];
  std::snprintf(path, sizeof(path), pattern, cpu);
  return std::fopen((root + path).c_str(), "rb");
}

float ghz(int khz) { return static_cast<float>(khz) / 1000000.0f; }

}  // namespace

int getMaxFreqKHZ(int cpu, const std::string& sysfs_root) {
  std::FILE* f = open_cpu_file(sysfs_root, "/sys/devices/system/cpu/cpufreq/stats/cpu%d/time_in_state", cpu);
  if (!f) f = open_cpu_file(sysfs_root, "/sys/devices/system/cpu/cpu%d/cpufreq/stats/time_in_state", cpu);
  if (f) {
    int max = 0;
    int freq = 0;
    // Lines are "frequency time" pairs, and %*d discards the time.
    while (std::fscanf(f, "%d %*d", &freq) == 1) {
      if (freq > max) max = freq;
    }
    std::fclose(f);
    return max;
  }
  f = open_cpu_file(sysfs_root, "/sys/devices/system/cpu/cpu%d/cpufreq/cpuinfo_max_freq", cpu);
  if (!f) return -1;
  int freq = -1;
  if (std::fscanf(f, "%d", &freq) != 1) {
    QEL_LOGE("%s: Unable to get cpuinfo_max_freq!", "getMaxFreqKHZ");
    freq = -1;
  }
  std::fclose(f);
  return freq;
}

CpuRanking sortCPUIdsByMaxFreq(const std::vector<int>& freqs_khz) {
  CpuRanking r;
  r.freqs_khz = freqs_khz;
  const int n = static_cast<int>(freqs_khz.size());
  for (int i = 0; i < n; ++i) r.ids.push_back(i);
  if (n == 0) return r;
  // Exchange ordering as the device tables were drawn up with: equal frequencies end in this order.
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      // Example: frequencies {1800000, 1800000, 2400000, 3000000} for cores 0..3 end as ids {3, 2,
      // 0, 1}. Unknown -1 entries sink to the end.
      if (r.freqs_khz[i] < r.freqs_khz[j]) {
        std::swap(r.freqs_khz[i], r.freqs_khz[j]);
        std::swap(r.ids[i], r.ids[j]);
      }
    }
  }
  const int fmax = r.freqs_khz.front();
  const int fmin = r.freqs_khz.back();
  if (fmax == fmin) {
    QEL_LOGD("%s: %d cores : %0.2f GHz\n", "sortCPUIdsByMaxFreq", n, ghz(fmax));
    return r;
  }
  // Index 0 holds fmax, which is above fmin, so the scan starts at 1 and stops at the last entry
  // at the latest. In the example it stops at 2.
  int little = 1;
  while (r.freqs_khz[little] > fmin) ++little;
  r.little_start = little;
  // A second entry below fmax means the top core stands alone. The example gets skip 1, one mid
  // core and two little cores.
  if (r.freqs_khz[1] < fmax) {
    r.skip = 1;
    QEL_LOGD("%s:\n %d big cores : %0.2f GHz\n %d mid cores : %0.2f GHz\n %d little cores : %0.2fGhz",
             "sortCPUIdsByMaxFreq", 1, ghz(fmax), little - 1, ghz(r.freqs_khz[1]), n - little, ghz(fmin));
  } else {
    QEL_LOGD("%s:\n %d big cores : %0.2f GHz\n %d little cores : %0.2fGhz", "sortCPUIdsByMaxFreq", little,
             ghz(fmax), n - little, ghz(fmin));
  }
  return r;
}

std::vector<int> cpus_for_mode(const CpuRanking& ranking, int mode) {
  const int from = mode == 1 ? ranking.skip : mode == 2 ? ranking.little_start : 0;
  return std::vector<int>(ranking.ids.begin() + from, ranking.ids.end());
}

}  // namespace qel
