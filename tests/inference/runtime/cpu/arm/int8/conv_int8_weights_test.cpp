// The int8 convolution's weight orders on blocks whose byte n holds n, and the folded bias.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"

namespace {

using nolkllm::Int8ConvShape;

std::vector<int8_t> counting(size_t n) {
  std::vector<int8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int8_t>(i);
  return v;
}

// Each 64-byte tap is transposed: byte 1 holds 8, byte 8 holds 1, byte 63 holds 63.
TEST(ConvInt8Weights, OutputMajorTapsTransposeEachBlock) {
  const std::vector<int8_t> w = counting(128);
  const std::vector<int8_t> packed = nolkllm::packOutputMajorTaps(w.data(), Int8ConvShape{1, 1, 2});
  ASSERT_EQ(packed.size(), 128u);
  EXPECT_EQ(packed[0], 0);
  EXPECT_EQ(packed[1], 8);
  EXPECT_EQ(packed[8], 1);
  EXPECT_EQ(packed[63], 63);
  EXPECT_EQ(packed[64 + 1], 64 + 8);
}

// Two input blocks make one 16-deep step: byte 1 holds 8, byte 8 holds 64, byte 16 holds 1, byte 127
// holds 127. An odd last input block fills only the first 8 bytes of each row.
TEST(ConvInt8Weights, GemmStepsInterleaveInputBlockPairs) {
  const std::vector<int8_t> w = counting(128);
  const std::vector<int8_t> packed = nolkllm::packGemmSteps(w.data(), Int8ConvShape{1, 2, 1});
  ASSERT_EQ(packed.size(), 128u);
  EXPECT_EQ(packed[1], 8);
  EXPECT_EQ(packed[8], 64);
  EXPECT_EQ(packed[16], 1);
  EXPECT_EQ(packed[127], 127);
  const std::vector<int8_t> odd = nolkllm::packGemmSteps(w.data(), Int8ConvShape{1, 1, 1});
  ASSERT_EQ(odd.size(), 128u);
  EXPECT_EQ(odd[16 + 1], 9);
  for (int o = 0; o < 8; ++o) {
    for (int k = 8; k < 16; ++k) EXPECT_EQ(odd[16 * o + k], 0);
  }
  EXPECT_EQ(nolkllm::gemmSteps(3), 2);
}

// Dot-tile groups: channels 0-3 of input channels 0-3, channels 4-7 of them, then input channels 4-7.
TEST(ConvInt8Weights, DotTileGroupsFourByFour) {
  const std::vector<int8_t> w = counting(64);
  const std::vector<int8_t> packed = nolkllm::packDotTile(w.data(), Int8ConvShape{1, 1, 1});
  EXPECT_EQ(packed[1], 8);    // output 0, input 1
  EXPECT_EQ(packed[4], 1);    // output 1, input 0
  EXPECT_EQ(packed[16], 4);   // output 4, input 0
  EXPECT_EQ(packed[32], 32);  // output 0, input 4
  EXPECT_EQ(packed[63], 63);  // output 7, input 7
}

// bias - zi * (sum over taps and input channels), per output channel, wrapping in 32 bits.
TEST(ConvInt8Weights, FoldedBiasTakesTheInputZeroPointOut) {
  std::vector<int8_t> w(2 * 64, 0);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 8; ++i) w[t * 64 + 8 * i + 3] = -128;
  }
  w[64 + 8 * 2 + 0] = 5;
  const std::vector<int32_t> bias = {10, 0, 0, 2147483647, 0, 0, 0, 0};
  const std::vector<int32_t> folded = nolkllm::foldInputZeroPoint(w.data(), Int8ConvShape{1, 1, 2}, bias.data(), -3);
  EXPECT_EQ(folded[0], 10 + 15);
  EXPECT_EQ(folded[1], 0);
  EXPECT_EQ(folded[3], static_cast<int32_t>(2147483647u - 3u * 2048u));
}

}  // namespace
