// The 3x3 depthwise fp32 plane kernel against the double model, through the assembly harness: planes of
// 1 to 19 pixels a row (tiles of 8, then 4, 2 and 1) and 1 to 3 rows, each activation mode,
// source rows with spare pixels after the window and output rows with gaps that must stay untouched.
// The source's last float is the last tap of the last pixel, followed by a guard page.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fp32_kernel_io.h"
#include "inference/runtime/cpu/arm/asm/fp32_nc4hw4_kernels.h"
#include "tests/support/asm_harness/abi_call.h"

namespace {

using nolktest::callKernel;
using nolktest::ExpectedFloat;
using nolktest::GuardedFloats;
using nolktest::SentinelBuffer;

TEST(Depthwise3x3Fp32NC4HW4, PlaneMatchesTheModel) {
  for (int64_t width = 1; width <= 19; ++width) {
    const int64_t height = 1 + width % 3, activation = width % 4;  // 3: no clamp, as 0
    SCOPED_TRACE("width " + std::to_string(width) + ", height " + std::to_string(height) + ", activation " +
                 std::to_string(activation));
    const int64_t src_row = 4 * (width + 2 + width % 2), dst_row = 4 * (width + 1);
    GuardedFloats src(static_cast<size_t>((height + 1) * src_row + 4 * (width + 2)), 51);
    GuardedFloats weights(36, 52);
    GuardedFloats bias(4, 53);
    SentinelBuffer dst(static_cast<size_t>((height - 1) * dst_row + 4 * width) * sizeof(float));

    const nolktest::AbiReport r = callKernel(depthwise3x3Fp32ForNC4HW4, dst.as<float>(), src.data(), weights.data(),
                                             bias.data(), width, height, src_row, dst_row, activation);
    EXPECT_TRUE(r.clean()) << r.problems;

    std::vector<ExpectedFloat> expected;
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        const std::array<nolkref::DoubleSum, 4> exact =
            nolkref::depthwisePixelNC4HW4(src.data() + y * src_row + 4 * x, weights.data(), 3, 3, src_row, 4, 12);
        for (size_t l = 0; l < 4; ++l) {
          expected.push_back({static_cast<size_t>(y * dst_row + 4 * x) + l, nolktest::biasActivated(exact[l], bias.data()[l], activation)});
        }
      }
    }
    EXPECT_EQ(nolktest::outputProblems(dst, expected), "");
  }
}

}  // namespace
