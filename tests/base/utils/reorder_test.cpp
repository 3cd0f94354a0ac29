/*
 * Checks the blocked-channel layout helpers and the reorders built on them. The offset and count
 * functions are checked against hand-worked numbers. Each shape in kShapes is then converted from
 * NCHW to a blocked layout, checked element by element against the offset formula with padding
 * lanes left at zero, and converted back. Floats use blocks of 4 and bytes use blocks of 8. The
 * quantizing reorder is checked against quantizeValue placed by the same formula.
 */
#include "base/utils/reorder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "base/utils/layout.h"

namespace {

constexpr int kReorderThreads = 3;

TEST(Layout, BlockedOffsets) {
  // channelBlocks is a ceiling division: 5 channels in blocks of 4 need 2 blocks, and 9 in blocks
  // of 8 need 2.
  EXPECT_EQ(nolkllm::channelBlocks(5, 4), 2);
  EXPECT_EQ(nolkllm::channelBlocks(8, 8), 1);
  EXPECT_EQ(nolkllm::channelBlocks(9, 8), 2);
  // 2 batches, one block of 8 lanes covering 5 channels, and a 7 x 7 plane.
  EXPECT_EQ(nolkllm::ncxhwxCount(2, 5, 7, 7, 8), 2u * 8 * 49);
  // In the check below, channel 5 of 7 in blocks of 4 is block 1, lane 1, so ((((1 * 2 + 1) * 3 +
  // 2) * 4 + 3) * 4) + 1 = 189.
  EXPECT_EQ(nolkllm::nchwOffset(1, 2, 1, 3, 5, 3, 4), ((1u * 5 + 2) * 3 + 1) * 4 + 3);
  // (((n * Cb + c / b) * H + h) * W + w) * b + c % b
  EXPECT_EQ(nolkllm::ncxhwxOffset(1, 5, 2, 3, 7, 3, 4, 4), 189u);
  // With 9 channels in blocks of 8 on a 2 x 2 plane, channel 8 is lane 0 of block 1: ((1 * 2) * 2)
  // * 8 = 32; batch 1 starts after 2 blocks * 4 positions * 8 lanes = 64.
  EXPECT_EQ(nolkllm::ncxhwxOffset(0, 8, 0, 0, 9, 2, 2, 8), 32u);
  EXPECT_EQ(nolkllm::ncxhwxOffset(1, 0, 0, 0, 9, 2, 2, 8), 64u);
}

TEST(Layout, BlockedCounts) {
  // Each case multiplies absolute dimension sizes, rounding up to a multiple of b those whose
  // index is listed, and expects -1 past INT_MAX; e.g. {10, 3, 3, 3} with axes 0 and 1 in blocks
  // of 4 gives 12 * 4 * 9 = 432.
  const struct {
    std::vector<int> shape;
    int b;
    std::initializer_list<int> rounded;
    int64_t count;
  } cases[] = {
      {{10, 3, 3, 3}, 4, {0, 1}, 4 * 4 * 3 * 1 * 3 * 3},  // convolution weight, both channel axes blocked
      {{1, 5, 7, 7}, 8, {1}, 8 * 1 * 1 * 7 * 7},          // feature map, channels blocked
      {{6}, 4, {0}, 8},                                    // one-dimensional weight
      {{6}, 8, {0}, 8},
      {{1, -5, 7, 7}, 4, {1}, 4 * 1 * 2 * 7 * 7},         // factors as absolute values
      {{4}, 4, {1}, 16},                                   // a listed axis beyond the rank still scales by b
      {{}, 4, {1}, 1},
      {{2, 3}, 4, {}, 6},
      {{1 << 16, 1 << 15}, 4, {}, -1},                     // beyond INT_MAX
      {{INT_MIN, INT_MAX, 2518}, 4, {0, 1}, -1},           // products that would overflow 64 bits
  };
  for (const auto& c : cases) EXPECT_EQ(nolkllm::blockedCount(c.shape, c.b, c.rounded), c.count);
}

struct Shape {
  int N, C, H, W;
};

// Channel counts around the blocks of 4 and 8; planes of 1 (the contiguous case), 15 (tiles and a
// tail) and 4 (tiles only).
const Shape kShapes[] = {{2, 5, 3, 5}, {1, 7, 3, 5}, {2, 9, 3, 5}, {2, 5, 1, 1}, {1, 7, 1, 1},
                         {3, 9, 1, 1}, {1, 9, 2, 2}, {2, 4, 2, 3}, {1, 8, 1, 4}};

template <typename T>
std::vector<T> toBlocked(const std::vector<T>& nchw, const Shape& s, int b) {
  // The destination starts zeroed, so the padding check passes only if the reorder leaves padding
  // lanes at zero.
  std::vector<T> blocked(nolkllm::ncxhwxCount(s.N, s.C, s.H, s.W, b), T(0));
  nolkllm::reorderTensorNCHWToNCxHWx(nchw.data(), blocked.data(), s.N, s.C, s.H, s.W, b, kReorderThreads);
  return blocked;
}

// Every element lands where the layout formula says and every padding lane keeps its zero.
template <typename T>
void expectBlockedLayout(const std::vector<T>& nchw, const std::vector<T>& blocked, const Shape& s, int b) {
  // Marks each slot a real element maps to; every slot left unmarked is a padding lane.
  std::vector<bool> written(blocked.size(), false);
  for (int n = 0; n < s.N; ++n)
    for (int c = 0; c < s.C; ++c)
      for (int h = 0; h < s.H; ++h)
        for (int w = 0; w < s.W; ++w) {
          // The block count is a ceiling division, e.g. C = 5 and b = 4 give 2 blocks per batch.
          const size_t at = ((((static_cast<size_t>(n) * ((s.C + b - 1) / b) + c / b) * s.H + h) * s.W + w) * b) + c % b;
          // ASSERT leaves this helper at the first out-of-range offset instead of indexing past
          // the buffer.
          ASSERT_LT(at, blocked.size());
          EXPECT_EQ(blocked[at], nchw[((static_cast<size_t>(n) * s.C + c) * s.H + h) * s.W + w]);
          written[at] = true;
        }
  for (size_t i = 0; i < blocked.size(); ++i) {
    if (!written[i]) {
      EXPECT_EQ(blocked[i], T(0)) << "padding lane " << i;
    }
  }
}

TEST(Reorder, NC4HW4FloatsRoundTrip) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.N << "x" << s.C << "x" << s.H << "x" << s.W);
    std::vector<float> nchw(static_cast<size_t>(s.N) * s.C * s.H * s.W);
    // Values start at 1, so no real element equals the zero of a padding lane.
    for (size_t i = 0; i < nchw.size(); ++i) nchw[i] = 1.0f + static_cast<float>(i);
    const std::vector<float> blocked = toBlocked(nchw, s, 4);
    expectBlockedLayout(nchw, blocked, s, 4);
    // The extra -1 slot checks that the NC4HW4 reorder writes exactly N * C * H * W values.
    std::vector<float> back(nchw.size() + 1, -1.0f);
    nolkllm::reorderNC4HW4ToNCHW(blocked.data(), back.data(), s.N, s.C, s.H, s.W, kReorderThreads);
    EXPECT_EQ(back.back(), -1.0f);
    back.pop_back();
    EXPECT_EQ(back, nchw);
    std::vector<float> generic(nchw.size());
    // The generic reorder with b = 4 must match the NC4HW4-specific one.
    nolkllm::reorderNCxHWxToNCHW(blocked.data(), generic.data(), s.N, s.C, s.H, s.W, 4);
    EXPECT_EQ(generic, nchw);
  }
}

TEST(Reorder, NC8HW8BytesRoundTrip) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.N << "x" << s.C << "x" << s.H << "x" << s.W);
    std::vector<uint8_t> nchw(static_cast<size_t>(s.N) * s.C * s.H * s.W);
    // 1 + i % 250 keeps every value between 1 and 250, nonzero and within a byte.
    for (size_t i = 0; i < nchw.size(); ++i) nchw[i] = static_cast<uint8_t>(1 + i % 250);
    const std::vector<uint8_t> blocked = toBlocked(nchw, s, 8);
    expectBlockedLayout(nchw, blocked, s, 8);
    std::vector<uint8_t> back(nchw.size());
    nolkllm::reorderNCxHWxToNCHW(blocked.data(), back.data(), s.N, s.C, s.H, s.W, 8);
    EXPECT_EQ(back, nchw);
  }
}

TEST(Reorder, NC8HW8QuantizePlacesEveryValue) {
  const float scale = 0.25f;
  const int zero_point = 3;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.N << "x" << s.C << "x" << s.H << "x" << s.W);
    std::vector<float> floats(static_cast<size_t>(s.N) * s.C * s.H * s.W);
    // Values step by 0.3125 from -12.5, so dividing by scale 0.25 gives multiples of 1.25 from -50
    // to 70, which include exact ties and values below the unsigned floor.
    for (size_t i = 0; i < floats.size(); ++i) floats[i] = (static_cast<float>(i % 97) - 40.0f) * 0.3125f;
    for (const auto& range : {std::pair<int, int>{0, 255}, std::pair<int, int>{-128, 127}}) {
      std::vector<uint8_t> expected_nchw(floats.size());
      for (size_t i = 0; i < floats.size(); ++i)
        expected_nchw[i] = static_cast<uint8_t>(nolkllm::quantizeValue(floats[i], scale, zero_point, range.first, range.second));
      std::vector<uint8_t> blocked(nolkllm::ncxhwxCount(s.N, s.C, s.H, s.W, 8), 0);
      // Quantizes and reorders in one call; the result must equal quantizing in NCHW order and
      // then placing each byte by the layout formula.
      nolkllm::reorderTensorToNC8HW8AndQuantize(floats.data(), blocked.data(), s.N, s.C, s.H, s.W, scale, zero_point,
                                                range.first, range.second, kReorderThreads);
      expectBlockedLayout(expected_nchw, blocked, s, 8);
    }
  }
}

}  // namespace
