// The images the tiny classifier tests run: values over about [-1, 1], different for each seed.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/classic_fixture/seeded_values.h"

namespace nolktest {

inline std::vector<float> tinyCnnImages(int n, uint32_t seed) {
  return lcgImages(static_cast<size_t>(n) * 3 * 32 * 32, seed);
}

}  // namespace nolktest
