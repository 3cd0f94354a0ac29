// Random inputs and 4-bit weight sets shared by the kernel tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace nolktest {

std::vector<float> randomFloats(size_t n, std::mt19937& rng, float lo = -1.f, float hi = 1.f);
std::vector<__fp16> randomHalves(size_t n, std::mt19937& rng, float lo = -1.f, float hi = 1.f);

// A 4-bit weight matrix (K inputs, N channels): nibbles 0..15 (both extremes present) with fp16 block
// scales [N][K/32], and its packed forms.
struct Q4Weights {
  int K, N, B;
  std::vector<uint8_t> nibble;  // [N][K]
  std::vector<__fp16> scale;    // [N][B]
  std::vector<uint8_t> layout0, layout2, quad;  // layout 2 only when N % 8 == 0
  std::vector<__fp16> scales2;                 // layout-2 scale plane

  Q4Weights(int k, int n, std::mt19937& rng);
};

}  // namespace nolktest
