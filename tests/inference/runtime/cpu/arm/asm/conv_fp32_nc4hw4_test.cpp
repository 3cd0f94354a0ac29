// The two fp32 direct-convolution kernels against the double model, through the assembly harness. The
// geometry of each case is an NC4HW4 image: dilation spreads the taps, stride spreads the output pixels,
// and a clipped window takes the last rows and columns of a larger kernel, so that the last tap read is
// the last float of both inputs (each ends at a guard page).
#include <gtest/gtest.h>

#include <algorithm>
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

// The image a window or run of pixels reads: `pixels` output pixels `stride` apart, taps `dilation`
// apart, one spare column, rows*cols taps of a kernelRows x kernelCols kernel.
nolkref::ConvWindow imageWindow(int64_t pixels, int64_t icB, int64_t rows, int64_t cols, int64_t stride,
                                int64_t dilation, int64_t kernel_rows, int64_t kernel_cols) {
  const int64_t width = (std::max<int64_t>(pixels, 1) - 1) * stride + (std::max<int64_t>(cols, 1) - 1) * dilation + 2;
  const int64_t height = (std::max<int64_t>(rows, 1) - 1) * dilation + 1;
  nolkref::ConvWindow w;
  w.icB = icB;
  w.rows = rows;
  w.cols = cols;
  w.srcColStride = 4 * dilation;
  w.srcRowStride = 4 * width * dilation;
  w.srcBlockStride = 4 * width * height;
  w.weightRowStride = 16 * kernel_cols;
  w.weightBlockStride = 16 * kernel_cols * kernel_rows;
  return w;
}

// Floats from the first to the last one a window reads (at least one).
int64_t windowExtent(const nolkref::ConvWindow& w, int64_t pixel_span) {
  if (w.rows == 0 || w.cols == 0) return 1;
  return pixel_span + (w.icB - 1) * w.srcBlockStride + (w.rows - 1) * w.srcRowStride + (w.cols - 1) * w.srcColStride + 4;
}

struct WindowCase {
  int64_t icB, rows, cols, dilation, kernelRows, kernelCols;
};

// Whole and clipped windows (clipped rows, columns or both), dilation 1 and 2, and empty windows,
// which store exactly four zeros.
TEST(ConvFp32NC4HW4, WindowMatchesTheModel) {
  const WindowCase cases[] = {{1, 0, 3, 1, 3, 3}, {2, 3, 0, 1, 3, 3}, {1, 1, 1, 1, 1, 1}, {2, 3, 3, 1, 3, 3},
                              {3, 2, 3, 2, 3, 3}, {1, 7, 7, 1, 7, 7}, {3, 3, 2, 1, 3, 3}, {2, 1, 2, 2, 3, 5},
                              {4, 2, 1, 1, 3, 3}};
  for (const WindowCase& c : cases) {
    SCOPED_TRACE("icB " + std::to_string(c.icB) + ", window " + std::to_string(c.rows) + "x" + std::to_string(c.cols) +
                 " of " + std::to_string(c.kernelRows) + "x" + std::to_string(c.kernelCols) + ", dilation " +
                 std::to_string(c.dilation));
    const nolkref::ConvWindow w = imageWindow(1, c.icB, c.rows, c.cols, 1, c.dilation, c.kernelRows, c.kernelCols);
    GuardedFloats src(static_cast<size_t>(windowExtent(w, 0)), 21);
    GuardedFloats weights(static_cast<size_t>(c.icB * w.weightBlockStride), 22);
    // The window's taps are the last rows and columns of the kernel.
    const float* window_weights =
        weights.data() + (c.kernelRows - c.rows) * w.weightRowStride + (c.kernelCols - c.cols) * 16;
    SentinelBuffer dst(4 * sizeof(float));

    const nolktest::AbiReport r =
        callKernel(convWindowFp32ForNC4HW4, dst.as<float>(), src.data(), window_weights, w.icB, w.srcBlockStride,
                   w.cols, w.rows, w.weightRowStride, w.weightBlockStride, w.srcColStride, w.srcRowStride);
    EXPECT_TRUE(r.clean()) << r.problems;

    const std::array<nolkref::DoubleSum, 4> exact = nolkref::convPixelNC4HW4(src.data(), window_weights, w);
    std::vector<ExpectedFloat> expected;
    for (size_t i = 0; i < 4; ++i) expected.push_back({i, exact[i]});
    EXPECT_EQ(nolktest::outputProblems(dst, expected), "");
  }
}

// Every run length to 40 (tiles of 16, 8, 4, then singles), with input blocks 1-3, kernels 1x1 to 3x3,
// strides 1 and 2, dilations 1 and 2.
TEST(ConvFp32NC4HW4, RowMatchesTheModel) {
  const int64_t kernels[][2] = {{1, 1}, {3, 3}, {2, 3}, {3, 1}};
  for (int64_t count = 0; count <= 40; ++count) {
    const int64_t icB = 1 + count % 3, rows = kernels[count % 4][0], cols = kernels[count % 4][1];
    const int64_t stride = 1 + (count / 2) % 2, dilation = 1 + (count / 5) % 2;
    SCOPED_TRACE("count " + std::to_string(count) + ", icB " + std::to_string(icB) + ", kernel " +
                 std::to_string(rows) + "x" + std::to_string(cols) + ", stride " + std::to_string(stride) +
                 ", dilation " + std::to_string(dilation));
    const nolkref::ConvWindow w = imageWindow(count, icB, rows, cols, stride, dilation, rows, cols);
    const int64_t step = 4 * stride;
    const int64_t src_floats = count == 0 ? 1 : windowExtent(w, (count - 1) * step);
    GuardedFloats src(static_cast<size_t>(src_floats), 31);
    GuardedFloats weights(static_cast<size_t>(icB * w.weightBlockStride), 32);
    SentinelBuffer dst(static_cast<size_t>(std::max<int64_t>(count, 1) * 4) * sizeof(float));

    const nolktest::AbiReport r = callKernel(convRowFp32ForNC4HW4, dst.as<float>(), src.data(), weights.data(), count,
                                             step, icB, w.srcBlockStride, cols, rows, w.srcColStride, w.srcRowStride);
    EXPECT_TRUE(r.clean()) << r.problems;

    std::vector<ExpectedFloat> expected;
    for (int64_t p = 0; p < count; ++p) {
      const std::array<nolkref::DoubleSum, 4> exact = nolkref::convPixelNC4HW4(src.data() + p * step, weights.data(), w);
      for (size_t i = 0; i < 4; ++i) expected.push_back({static_cast<size_t>(p * 4) + i, exact[i]});
    }
    EXPECT_EQ(nolktest::outputProblems(dst, expected), "");
  }
}

}  // namespace
