// The images the tiny classifier tests run: values over about [-1, 1], different for each seed.
#pragma once

#include <cstdint>
#include <vector>

namespace nolktest {

inline std::vector<float> tinyCnnImages(int n, uint32_t seed) {
  std::vector<float> v(static_cast<size_t>(n) * 3 * 32 * 32);
  uint32_t state = seed * 747796405u + 7u;
  for (float& f : v) {
    state = state * 1664525u + 1013904223u;
    f = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

}  // namespace nolktest
