// The convolution weight packer on worked examples of the blocked layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/classic_fixture/conv_weights.h"

namespace {

// fp32, O = 5, I = 6, 1x2 taps: 2 x 2 block pairs of 2 taps of 16 floats. Value (o, i, 0, x) is
// 100 o + 10 i + x + 1, so every placed value names its source and zeros mark padding lanes.
TEST(ConvWeights, Fp32BlocksOfFour) {
  std::vector<float> oihw(5 * 6 * 2);
  for (int o = 0; o < 5; ++o)
    for (int i = 0; i < 6; ++i)
      for (int x = 0; x < 2; ++x) oihw[(o * 6 + i) * 2 + x] = static_cast<float>(100 * o + 10 * i + x + 1);
  const std::vector<float> packed = nolktest::packConvWeights(oihw, 5, 6, 1, 2, 4);
  ASSERT_EQ(packed.size(), 2u * 2 * 2 * 16);
  EXPECT_EQ(packed[0], 1.0f);        // o 0, i 0, tap 0
  EXPECT_EQ(packed[1], 101.0f);      // out lane 1: o 1
  EXPECT_EQ(packed[4], 11.0f);       // in lane 1: i 1
  EXPECT_EQ(packed[16], 2.0f);       // tap 1
  EXPECT_EQ(packed[32 + 4], 51.0f);  // in block 1, in lane 1: i 5
  EXPECT_EQ(packed[32 + 8], 0.0f);   // in lane 2 of block 1: i 6 does not exist
  // o 4, i 5, tap 1: ((1 * 2 + 1) * 2 + 1) * 16 + 1 * 4 + 0.
  EXPECT_EQ(packed[7 * 16 + 4], 452.0f);
  EXPECT_EQ(packed[7 * 16 + 5], 0.0f);  // out lane 1 of block 1: o 5 does not exist
}

// 8-bit, one 8 x 8 block of a 1x1 kernel whose weight from input i to output o is 8 i + o: the block's
// byte 8 i + o holds input channel i of output channel o, so byte n holds n.
TEST(ConvWeights, EightBitBlockBytes) {
  std::vector<uint8_t> oihw(64);
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 8; ++i) oihw[o * 8 + i] = static_cast<uint8_t>(8 * i + o);
  const std::vector<uint8_t> packed = nolktest::packConvWeights(oihw, 8, 8, 1, 1, 8);
  ASSERT_EQ(packed.size(), 64u);
  for (int n = 0; n < 64; ++n) EXPECT_EQ(packed[n], n) << n;
}

}  // namespace
