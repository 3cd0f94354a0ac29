// The NC8HW8 helpers of the 8-bit leaves against the layout's index formula in reference/quant_reference.
#include "inference/runtime/cpu/arm/quant8/nc8hw8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/utils/reorder.h"
#include "reference/quant_reference.h"

namespace {

TEST(NC8HW8, PaddedChannelsAreWholeBlocks) {
  const int table[][2] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {13, 16}, {64, 64}, {65, 72}};
  for (const auto& row : table) EXPECT_EQ(nolkllm::paddedChannels8(row[0]), row[1]) << row[0];
}

// A 13-channel, two-image tensor packed by the shared reorder lands where the index formula says, its
// planes start where nc8hw8PlaneOffset says, and the padding lanes are untouched.
TEST(NC8HW8, PlanesAndReorderFollowTheLayout) {
  const int N = 2, C = 13, H = 3, W = 5, B = 2;
  std::vector<int8_t> nchw(N * C * H * W);
  for (size_t i = 0; i < nchw.size(); ++i) nchw[i] = static_cast<int8_t>(i * 7 - 100);
  std::vector<int8_t> packed(N * B * H * W * 8, 99);
  nolkllm::reorderTensorNCHWToNCxHWx(nchw.data(), packed.data(), N, C, H, W, 8, 2);
  std::vector<bool> written(packed.size(), false);
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const int64_t at = nolkref::nc8hw8Offset(n, c, y, x, C, H, W);
          EXPECT_EQ(packed[at], nchw[((n * C + c) * H + y) * W + x]);
          EXPECT_EQ(static_cast<int64_t>(nolkllm::nc8hw8PlaneOffset(n, c / 8, B, H, W) + (y * W + x) * 8 + c % 8), at);
          written[at] = true;
        }
  for (size_t i = 0; i < packed.size(); ++i) {
    if (!written[i]) {
      EXPECT_EQ(packed[i], 99) << i;
    }
  }
}

// Re-centring over a vector body and a tail: a' = a - 128 for every byte value.
TEST(NC8HW8, RecentersUInt8Bytes) {
  std::vector<uint8_t> src(256 + 13);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 11);
  std::vector<int8_t> dst(src.size());
  nolkllm::recenterUInt8(src.data(), dst.data(), src.size());
  for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(dst[i], src[i] - 128) << i;
}

}  // namespace
