// Values from a fixed seed, the same on every machine: the 32-bit linear congruential generator the test
// nets draw their weights and images from (the hand-run PyTorch scripts repeat it to rebuild them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nolktest {

// Steps `state` and returns a value uniform in [-limit, limit).
inline float nextUniform(uint32_t& state, float limit) {
  state = state * 1664525u + 1013904223u;
  return (static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f) * limit;
}

// `count` values over about [-1, 1], different for each seed.
inline std::vector<float> lcgImages(size_t count, uint32_t seed) {
  std::vector<float> v(count);
  uint32_t state = seed * 747796405u + 7u;
  for (float& f : v) f = nextUniform(state, 1.0f);
  return v;
}

}  // namespace nolktest
