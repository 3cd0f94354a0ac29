// Milliseconds on the monotonic clock, for the load and step trace lines.
#pragma once

#include <chrono>

namespace qel {

using clock_type = std::chrono::steady_clock;

inline double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

}  // namespace qel
