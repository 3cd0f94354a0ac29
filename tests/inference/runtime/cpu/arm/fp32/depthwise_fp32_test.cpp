// The depthwise fp32 window and row kernels against the double model. Each input is an NC4HW4 image
// whose last float is the last one the kernel reads, followed by a guard page; outputs are framed by
// sentinels, and the row kernel's output rows have gaps that must stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fp32_kernel_io.h"
#include "inference/runtime/cpu/arm/fp32/depthwise_fp32.h"

namespace {

using nolktest::ExpectedFloat;
using nolktest::GuardedFloats;
using nolktest::SentinelBuffer;

// Floats from the first to the last one a rows x cols window reads (at least one).
int64_t windowExtent(int64_t rows, int64_t cols, int64_t row_step, int64_t tap_step) {
  if (rows == 0 || cols == 0) return 1;
  return (rows - 1) * row_step + (cols - 1) * tap_step + 4;
}

struct DepthwiseWindowCase {
  int64_t rows, cols, dilation, kernel_rows, kernel_cols;
};

// Whole and clipped windows (the last rows and columns of a larger kernel), dilation 1 and 2, and empty
// windows, which store exactly four zeros.
TEST(DepthwiseFp32NC4HW4, WindowMatchesTheModel) {
  const DepthwiseWindowCase cases[] = {{0, 3, 1, 3, 3}, {3, 0, 1, 3, 3}, {1, 1, 1, 1, 1}, {3, 3, 1, 3, 3}, {2, 3, 2, 3, 3},
                              {5, 5, 1, 5, 5}, {3, 2, 2, 5, 5}, {1, 2, 1, 3, 3}, {2, 1, 2, 3, 3}};
  for (const DepthwiseWindowCase& c : cases) {
    SCOPED_TRACE("window " + std::to_string(c.rows) + "x" + std::to_string(c.cols) + " of " +
                 std::to_string(c.kernel_rows) + "x" + std::to_string(c.kernel_cols) + ", dilation " +
                 std::to_string(c.dilation));
    const int64_t width = (c.cols > 0 ? c.cols - 1 : 0) * c.dilation + 2;  // one spare column
    const int64_t tap_step = 4 * c.dilation, row_step = 4 * width * c.dilation;
    GuardedFloats src(static_cast<size_t>(windowExtent(c.rows, c.cols, row_step, tap_step)), 41);
    GuardedFloats weights(static_cast<size_t>(4 * c.kernel_rows * c.kernel_cols), 42);
    const int64_t weight_row_stride = 4 * c.kernel_cols;
    const float* window_weights =
        weights.data() + (c.kernel_rows - c.rows) * weight_row_stride + 4 * (c.kernel_cols - c.cols);
    SentinelBuffer dst(4 * sizeof(float));

    nolkllm::depthwiseWindowFp32ForNC4HW4(dst.as<float>(), src.data(), window_weights, c.cols, c.rows,
                                          weight_row_stride, tap_step, row_step);

    const auto exact = nolkref::depthwisePixelNC4HW4(src.data(), window_weights, c.rows, c.cols, row_step, tap_step,
                                                     weight_row_stride);
    std::vector<ExpectedFloat> expected;
    for (size_t i = 0; i < 4; ++i) expected.push_back({i, exact[i]});
    EXPECT_EQ(nolktest::outputProblems(dst, expected), "");
  }
}

// Rows of 0 to 19 pixels (tiles of 8, then singles), 1 to 3 rows, kernels 1x1 to 5x5, strides and
// dilations 1 and 2.
TEST(DepthwiseFp32NC4HW4, RowMatchesTheModel) {
  const int64_t kernels[][2] = {{3, 3}, {1, 1}, {5, 5}, {2, 3}};
  for (int64_t width = 0; width <= 19; ++width) {
    const int64_t height = 1 + width % 3, kh = kernels[width % 4][0], kw = kernels[width % 4][1];
    const int64_t stride = 1 + (width / 2) % 2, dilation = 1 + (width / 5) % 2;
    SCOPED_TRACE("width " + std::to_string(width) + ", height " + std::to_string(height) + ", kernel " +
                 std::to_string(kh) + "x" + std::to_string(kw) + ", stride " + std::to_string(stride) +
                 ", dilation " + std::to_string(dilation));
    const int64_t in_w = (width > 0 ? width - 1 : 0) * stride + (kw - 1) * dilation + 1;
    const int64_t pixel_step = 4 * stride, tap_step = 4 * dilation;
    const int64_t kernel_row_step = 4 * in_w * dilation, src_row_step = 4 * in_w * stride;
    const int64_t dst_row_step = 4 * (width + 2);  // two untouched pixels between output rows
    const int64_t last_pixel = (height - 1) * src_row_step + (width > 0 ? width - 1 : 0) * pixel_step;
    GuardedFloats src(static_cast<size_t>(last_pixel + windowExtent(kh, kw, kernel_row_step, tap_step)), 51);
    GuardedFloats weights(static_cast<size_t>(4 * kh * kw), 52);
    SentinelBuffer dst(static_cast<size_t>(height * dst_row_step) * sizeof(float));

    nolkllm::depthwiseRowFp32ForNC4HW4(dst.as<float>(), src.data(), weights.data(), width, pixel_step, kw, kh, tap_step,
                                       kernel_row_step, height, src_row_step, dst_row_step);

    std::vector<ExpectedFloat> expected;
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        const auto exact = nolkref::depthwisePixelNC4HW4(src.data() + y * src_row_step + x * pixel_step,
                                                         weights.data(), kh, kw, kernel_row_step, tap_step, 4 * kw);
        for (size_t i = 0; i < 4; ++i) expected.push_back({static_cast<size_t>(y * dst_row_step + 4 * x) + i, exact[i]});
      }
    }
    EXPECT_EQ(nolktest::outputProblems(dst, expected), "");
  }
}

// A pixel whose window is not clipped gets the same bits from either kernel, in a tile or alone.
TEST(DepthwiseFp32NC4HW4, WindowAndRowAgreeBitForBit) {
  const int64_t width = 11, kh = 3, kw = 3, in_w = width + kw - 1;
  GuardedFloats src(static_cast<size_t>(4 * in_w * kh), 61);
  GuardedFloats weights(static_cast<size_t>(4 * kh * kw), 62);
  std::vector<float> row(static_cast<size_t>(4 * width));
  nolkllm::depthwiseRowFp32ForNC4HW4(row.data(), src.data(), weights.data(), width, 4, kw, kh, 4, 4 * in_w, 1, 0,
                                     4 * width);
  for (int64_t x = 0; x < width; ++x) {
    float pixel[4];
    nolkllm::depthwiseWindowFp32ForNC4HW4(pixel, src.data() + 4 * x, weights.data(), kw, kh, 4 * kw, 4, 4 * in_w);
    EXPECT_EQ(std::memcmp(pixel, row.data() + 4 * x, sizeof(pixel)), 0) << "pixel " << x;
  }
}

}  // namespace
