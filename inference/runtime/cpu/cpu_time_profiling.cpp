/*
 * Implements the CPU profiler. start stamps the clock, and stop adds the milliseconds since that
 * stamp to the key's total and to the grand total. printTimeProfiling logs the totals largest
 * first, then each key's share of the time since the previous print, and finally stores both
 * totals for the next print. All lines are logged at error level under the runtime's file name.
 */
#include "inference/runtime/cpu/cpu_time_profiling.h"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log/nolk_log.h"

namespace nolkllm {

namespace {
// The profile is the CPU runtime's: its lines name the runtime's file.
constexpr const char* kFile = "inference/runtime/cpu/cpu_runtime";
constexpr const char* kFunc = "printTimeProfiling";
const char kRule[] = "---------------------------------------------------------------";

void logCost(const std::string& key, float ms, float percent) {
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "[%s] cost time = %0.4f ms, percentage: %0.4f%%", kFile, kFunc,
           key.c_str(), ms, percent);
}
}  // namespace

uint64_t wallClockMicros() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds become microseconds and nanoseconds are truncated to microseconds: 2 s and 1,500,999
  // ns give 2,001,500.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void CPUTimeProfilng::start(const std::string& /*key*/) {
  if (enabled_) start_us_ = now_();
}

void CPUTimeProfilng::stop(const std::string& key) {
  if (!enabled_) return;
  stop_us_ = now_();
  // Microseconds to milliseconds, so 1,250 us adds 1.25 ms to both the key's total and the grand
  // total.
  const float ms = static_cast<float>(stop_us_ - start_us_) / 1000.0f;
  times_[key] += ms;
  total_ += ms;
}

void CPUTimeProfilng::printTimeProfiling() {
  if (!enabled_) return;
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s", kFile, kFunc, kRule);
  std::vector<std::pair<std::string, float>> sorted(times_.begin(), times_.end());
  // A stable sort keeps the map's key order among keys with equal times.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Each share is taken of the whole-life total: a key with 3 ms out of 12 ms prints 25%.
  for (const auto& [key, ms] : sorted) logCost(key, ms, ms / total_ * 100.0f);

  // Nothing ran since the previous print: the shares of a zero delta would divide by zero.
  const float delta_total = total_ - previous_total_;
  // The first print has no earlier snapshot (previous_total_ is 0), so deltas start from the
  // second print.
  if (previous_total_ > 0.0f && delta_total != 0.0f) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "total time = %0.4f ms", kFile, kFunc, delta_total);
    for (const auto& [key, ms] : times_) {
      const auto before = previous_times_.find(key);
      // A key first seen after the previous print counts from 0.
      const float delta = ms - (before == previous_times_.end() ? 0.0f : before->second);
      logCost(key, delta, delta / delta_total * 100.0f);
    }
  }
  // The snapshot is taken after logging, so the next delta covers only the forwards in between.
  previous_times_ = times_;
  previous_total_ = total_;
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s", kFile, kFunc, kRule);
}

}  // namespace nolkllm
