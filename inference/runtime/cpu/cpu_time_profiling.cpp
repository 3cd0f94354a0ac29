#include "inference/runtime/cpu/cpu_time_profiling.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {
const char kRule[] = "---------------------------------------------------------------";

void logCost(const std::string& key, float ms, float percent) {
  NOLK_LOGE_F("printTimeProfiling", "[%s] cost time = %0.4f ms, percentage: %0.4f%%", key.c_str(), ms, percent);
}
}  // namespace

uint64_t wallClockMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void CPUTimeProfilng::start(const std::string& /*key*/) {
  if (enabled_) start_us_ = now_();
}

void CPUTimeProfilng::stop(const std::string& key) {
  if (!enabled_) return;
  stop_us_ = now_();
  const float ms = static_cast<float>(stop_us_ - start_us_) / 1000.0f;
  times_[key] += ms;
  total_ += ms;
}

void CPUTimeProfilng::printTimeProfiling() {
  if (!enabled_) return;
  // The previous print is remembered for the process, whichever profiler made it.
  static std::map<std::string, float> previous_times;
  static float previous_total = 0.0f;

  NOLK_LOGE("%s", kRule);
  std::vector<std::pair<std::string, float>> sorted(times_.begin(), times_.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [key, ms] : sorted) logCost(key, ms, ms / total_ * 100.0f);

  // Nothing ran since the previous print: the shares of a zero delta would divide by zero.
  const float delta_total = total_ - previous_total;
  if (previous_total > 0.0f && delta_total != 0.0f) {
    NOLK_LOGE("total time = %0.4f ms", delta_total);
    for (const auto& [key, ms] : times_) {
      const auto before = previous_times.find(key);
      const float delta = ms - (before == previous_times.end() ? 0.0f : before->second);
      logCost(key, delta, delta / delta_total * 100.0f);
    }
  }
  previous_times = times_;
  previous_total = total_;
  NOLK_LOGE("%s", kRule);
}

}  // namespace nolkllm
