/*
 * Prints one row per key of total, with the decode part taken as total minus the prefill snapshot;
 * keys absent from the prefill count as 0 ms there.
 */
#include "tools/host_run/profile_table.h"

#include <algorithm>
#include <cstdio>

namespace nolktools {

void printProfileTable(const std::map<std::string, double>& prefill, const std::map<std::string, double>& total,
                       int decode_steps) {
  const auto prefillMs = [&](const std::string& key) {
    const auto p = prefill.find(key);
    return p == prefill.end() ? 0.0 : p->second;
  };
  double prefill_sum = 0, decode_sum = 0;
  // Starts at the width of "all keys" and grows to fit the longest key.
  int width = 8;  // "all keys"
  for (const auto& [key, ms] : total) {
    prefill_sum += prefillMs(key);
    // A key with 12 ms in total and 4 ms after the prefill gives 8 ms of decode, or 2 ms per step
    // over 4 steps.
    decode_sum += ms - prefillMs(key);
    width = std::max(width, static_cast<int>(key.size()));
  }
  // Returns a share of 0 when the sum is 0, instead of dividing by it.
  const auto share = [](double ms, double sum) { return sum > 0 ? ms / sum * 100 : 0.0; };
  std::printf("%-*s %12s %6s %12s %6s %9s\n", width, "profile", "prefill ms", "%", "decode ms", "%", "ms/step");
  for (const auto& [key, ms] : total) {
    const double pre = prefillMs(key), dec = ms - pre;
    std::printf("%-*s %12.3f %5.1f%% %12.3f %5.1f%% %9.3f\n", width, key.c_str(), pre, share(pre, prefill_sum), dec,
                share(dec, decode_sum), decode_steps > 0 ? dec / decode_steps : 0.0);
  }
  std::printf("%-*s %12.3f %6s %12.3f %6s %9.3f\n", width, "all keys", prefill_sum, "", decode_sum, "",
              decode_steps > 0 ? decode_sum / decode_steps : 0.0);
}

}  // namespace nolktools
