/*
 * Builds the random inputs and the 4-bit weight sets that the kernel tests share. Every value
 * comes from a caller-owned mt19937, so the same seed reproduces the same data. Q4Weights draws
 * its nibbles first and then its scales, in that fixed order, before packing them into the layouts
 * the kernels read.
 */
#include "kernel_test_data.h"

#include "reference/linear_fp16_reference.h"
#include "reference/linear_reference.h"

namespace nolktest {

std::vector<float> randomFloats(size_t n, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

std::vector<__fp16> randomHalves(size_t n, std::mt19937& rng, float lo, float hi) {
  std::vector<__fp16> v;
  for (float f : randomFloats(n, rng, lo, hi)) v.push_back(static_cast<__fp16>(f));
  return v;
}

// K / kBlock truncates, so trailing inputs past the last whole block get no scale.
Q4Weights::Q4Weights(int k, int n, std::mt19937& rng) : K(k), N(n), B(k / nolkref::kBlock) {
  std::uniform_int_distribution<int> nib(0, 15);
  nibble.resize(static_cast<size_t>(N) * K);
  for (uint8_t& v : nibble) v = static_cast<uint8_t>(nib(rng));
  // Pins the first nibble to 0 and the last to 15 so both extremes appear; the check skips this
  // when N or K is 0.
  if (!nibble.empty()) {
    nibble[0] = 0;
    nibble[nibble.size() - 1] = 15;
  }
  scale = randomHalves(static_cast<size_t>(N) * B, rng, 0.002f, 0.05f);
  layout0 = nolkref::packLayout0(nibble, K, N);
  quad = nolkref::packQuadQ4(nibble, K, N);
  // Layout 2 is packed only when N is a multiple of 8; otherwise layout2 and scales2 stay empty.
  if (N % 8 == 0) {
    layout2 = nolkref::packLayout2(nibble, K, N);
    scales2 = nolkref::packScalesLayout2(scale, B, N);
  }
}

}  // namespace nolktest
