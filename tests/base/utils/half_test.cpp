#include "base/utils/half.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Reference conversion built from the bit fields of both formats; a NaN keeps its payload and gets the
// quiet bit, as IEEE 754 conversion does.
uint32_t referenceBits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t frac = h & 0x3FFu;
  if (exp == 0x1F) return sign | 0x7F800000u | (frac << 13) | (frac != 0 ? 0x400000u : 0u);
  if (exp != 0) return sign | ((exp - 15 + 127) << 23) | (frac << 13);
  if (frac == 0) return sign;
  int e = 127 - 15 + 1;  // subnormal: normalise the fraction
  while ((frac & 0x400u) == 0) {
    frac <<= 1;
    --e;
  }
  return sign | (static_cast<uint32_t>(e) << 23) | ((frac & 0x3FFu) << 13);
}

uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

TEST(Half, EveryBitPatternConvertsExactly) {
  std::vector<uint16_t> halves(65536);
  for (uint32_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);
  std::vector<float> floats(halves.size(), 12345.0f);
  nolkllm::convertHalfToFloat(halves.data(), floats.data(), halves.size());
  int mismatches = 0;
  for (uint32_t i = 0; i < halves.size(); ++i) {
    const uint32_t want = referenceBits(halves[i]);
    if (bitsOf(floats[i]) != want || bitsOf(nolkllm::halfToFloat(halves[i])) != want) {
      if (++mismatches <= 5) ADD_FAILURE() << std::hex << "half 0x" << i << " gave 0x" << bitsOf(floats[i]) << ", want 0x" << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Half, NamedPatterns) {
  const struct {
    uint16_t half;
    uint32_t single;
  } cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000},  // signed zeros
      {0x0001, 0x33800000},                        // 2^-24, smallest subnormal
      {0x03FF, 0x387FC000},                        // largest subnormal
      {0x3C00, 0x3F800000}, {0xC000, 0xC0000000},  // 1, -2
      {0x7BFF, 0x477FE000},                        // 65504
      {0x7C00, 0x7F800000}, {0xFC00, 0xFF800000},  // infinities
      {0x7E00, 0x7FC00000}, {0x7C01, 0x7FC02000},  // quiet and signalling NaN
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitsOf(nolkllm::halfToFloat(c.half)), c.single) << std::hex << c.half;
    EXPECT_EQ(referenceBits(c.half), c.single) << std::hex << c.half;
  }
}

TEST(Half, BufferTailAfterVectorGroups) {
  const uint16_t src[7] = {0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600, 0x4700};
  float dst[8] = {0, 0, 0, 0, 0, 0, 0, -1.0f};
  nolkllm::convertHalfToFloat(src, dst, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(dst[i], static_cast<float>(i + 1));
  EXPECT_EQ(dst[7], -1.0f);  // nothing written past the count
}

// Weights are used in place from the file, so a table of halves can start at an odd address (the
// sanitizer build checks that no load assumes alignment).
TEST(Half, SourceAtAnOddAddress) {
  alignas(16) uint8_t bytes[1 + 2 * 7] = {};
  const uint16_t src[7] = {0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600, 0x4700};
  std::memcpy(bytes + 1, src, sizeof(src));
  float dst[7] = {};
  nolkllm::convertHalfToFloat(reinterpret_cast<const uint16_t*>(bytes + 1), dst, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(dst[i], static_cast<float>(i + 1));
}

}  // namespace
