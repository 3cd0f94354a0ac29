// The fp32 tap gather against a plain copy loop, through the assembly harness: the last tap read is the
// last float before a guard page, the run lands at the end of its tile slices (every other tile float
// keeps its fill), callee-saved registers and stack arguments checked.
#include <gtest/gtest.h>

#include <algorithm>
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

struct GatherCase {
  int64_t count, icB, rows, cols, stride, dilation, tilePixels;
};

// Contiguous runs (8-pixel turns, then 4, 2 and 1), strided runs (4-pixel turns and singles), dilation,
// one pixel of a 1x1 kernel, runs shorter than the tile, and an empty run.
TEST(Im2colFp32NC4HW4, GatherMatchesTheCopyLoop) {
  const GatherCase cases[] = {{16, 1, 3, 3, 1, 1, 16}, {15, 2, 3, 3, 1, 1, 16}, {7, 1, 7, 7, 2, 1, 16},
                              {16, 3, 3, 3, 2, 2, 16}, {1, 2, 1, 1, 1, 1, 1},   {3, 1, 2, 3, 3, 1, 9},
                              {12, 2, 3, 3, 1, 2, 16}, {0, 1, 3, 3, 1, 1, 4}};
  for (const GatherCase& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.count) + ", icB " + std::to_string(c.icB) + ", kernel " +
                 std::to_string(c.rows) + "x" + std::to_string(c.cols) + ", stride " + std::to_string(c.stride) +
                 ", dilation " + std::to_string(c.dilation) + ", tile " + std::to_string(c.tilePixels));
    const int64_t width = (std::max<int64_t>(c.count, 1) - 1) * c.stride + (c.cols - 1) * c.dilation + 1;
    const int64_t height = (c.rows - 1) * c.dilation + 1;
    const int64_t col_stride = 4 * c.dilation, row_stride = 4 * width * c.dilation, block = 4 * width * height;
    const int64_t step = 4 * c.stride;
    GuardedFloats src(static_cast<size_t>(c.icB * block), 31);
    const int64_t taps = c.icB * c.rows * c.cols, at = c.tilePixels - c.count;
    SentinelBuffer tile(static_cast<size_t>(taps * c.tilePixels * 4) * sizeof(float));

    const nolktest::AbiReport r =
        callKernel(im2colFp32ForNC4HW4, tile.as<float>() + 4 * at, src.data(), c.count, step, c.icB, block, c.cols,
                   c.rows, col_stride, row_stride, c.tilePixels);
    EXPECT_TRUE(r.clean()) << r.problems;

    std::vector<ExpectedFloat> expected;
    for (int64_t b = 0, k = 0; b < c.icB; ++b) {
      for (int64_t y = 0; y < c.rows; ++y) {
        for (int64_t x = 0; x < c.cols; ++x, ++k) {
          for (int64_t p = 0; p < c.count; ++p) {
            for (int64_t lane = 0; lane < 4; ++lane) {
              const double v = src.data()[p * step + b * block + y * row_stride + x * col_stride + lane];
              expected.push_back({static_cast<size_t>((k * c.tilePixels + at + p) * 4 + lane), {v, v < 0 ? -v : v, 1}});
            }
          }
        }
      }
    }
    EXPECT_EQ(nolktest::outputProblems(tile, expected), "");
  }
}

}  // namespace
