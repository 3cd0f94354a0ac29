// The 3x3 depthwise fp32 plane kernels (stride 1 and 2) against the double model, through the assembly
// harness: planes of 1 to 19 pixels a row (tiles of 8, then 4, 2 and 1), 1 to 3 rows and 1 to 3 channel
// blocks, each activation mode, source rows with spare pixels after the window, source and output
// blocks with gaps, and output rows with gaps that must stay untouched. The source's last float is the
// last tap of the last block's last pixel, followed by a guard page.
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

TEST(Depthwise3x3Fp32NC4HW4, PlanesMatchTheModel) {
  for (const int64_t stride : {1, 2}) {
    for (int64_t width = 1; width <= 19; ++width) {
      const int64_t height = 1 + width % 3, activation = width % 4, blocks = 1 + (width + stride) % 3;  // 3: as 0
      SCOPED_TRACE("stride " + std::to_string(stride) + ", width " + std::to_string(width) + ", height " +
                   std::to_string(height) + ", blocks " + std::to_string(blocks) + ", activation " +
                   std::to_string(activation));
      const int64_t span = (width - 1) * stride + 3;  // source pixels a row's windows cover
      const int64_t src_row = 4 * (span + width % 2), dst_row = 4 * (width + 1);
      const int64_t src_plane = ((height - 1) * stride + 3) * src_row + 8, dst_plane = height * dst_row + 4;
      const int64_t last = (blocks - 1) * src_plane + ((height - 1) * stride + 2) * src_row + 4 * span;
      GuardedFloats src(static_cast<size_t>(last), 51);
      GuardedFloats weights(static_cast<size_t>(36 * blocks), 52);
      GuardedFloats bias(static_cast<size_t>(4 * blocks), 53);
      SentinelBuffer dst(static_cast<size_t>((blocks - 1) * dst_plane + (height - 1) * dst_row + 4 * width) *
                         sizeof(float));

      const auto kernel = stride == 2 ? depthwise3x3Stride2Fp32ForNC4HW4 : depthwise3x3Fp32ForNC4HW4;
      const nolktest::AbiReport r = callKernel(kernel, dst.as<float>(), src.data(), weights.data(), bias.data(), width,
                                               height, src_row, dst_row, activation, blocks, src_plane, dst_plane);
      EXPECT_TRUE(r.clean()) << r.problems;

      std::vector<ExpectedFloat> expected;
      for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t y = 0; y < height; ++y) {
          for (int64_t x = 0; x < width; ++x) {
            const std::array<nolkref::DoubleSum, 4> exact = nolkref::depthwisePixelNC4HW4(
                src.data() + b * src_plane + y * stride * src_row + 4 * x * stride, weights.data() + 36 * b, 3, 3,
                src_row, 4, 12);
            for (size_t l = 0; l < 4; ++l) {
              expected.push_back({static_cast<size_t>(b * dst_plane + y * dst_row + 4 * x) + l,
                                  nolktest::biasActivated(exact[l], bias.data()[4 * b + l], activation)});
            }
          }
        }
      }
      EXPECT_EQ(nolktest::outputProblems(dst, expected), "");
    }
  }
}

}  // namespace
