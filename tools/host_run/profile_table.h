// The engine's profile as an aligned table: per key, the milliseconds and share of the prefill step and
// of all decode steps, and the milliseconds per decode step.
#pragma once

#include <map>
#include <string>

namespace nolktools {

// `prefill` is the profile after the prefill, `total` after the last decode step (both accumulated).
void printProfileTable(const std::map<std::string, double>& prefill, const std::map<std::string, double>& total,
                       int decode_steps);

}  // namespace nolktools
