// The int64 convolution model on worked examples, so the reference the 8-bit convolution tests trust is
// itself pinned down: a uint8 3x3 input under a 2x2 kernel (plain, padded and strided, dilated) and an
// int8 depthwise pair with per-channel multipliers.
#include "reference/quant_conv_reference.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(QuantConvReference, WorkedExamples) {
  // Input minus zi = 2 is 1..9; weights minus zw = 1 are [[1, 0], [0, 2]]; bias 4; M = 2^30 (halving
  // as floor((x + 1) / 2)), s = 0; zo = 10.
  const std::vector<int64_t> input = {3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<int64_t> weights = {2, 1, 1, 3};
  nolkref::ConvQuant q;
  q.input_zero_point = 2;
  q.weight_zero_point = 1;
  q.output_zero_point = 10;
  q.lo = 0;
  q.hi = 255;
  q.bias = {4};
  q.multipliers = {1 << 30};
  q.shifts = {0};
  struct Row {
    const char* what;
    nolkref::ConvGeometry g;
    std::vector<int64_t> expected;
  };
  const Row rows[] = {
      {"valid", {1, 1, 3, 3, 1, 2, 2, 2, 2}, {18, 19, 22, 24}},
      {"pad 1 top and left, stride 2", {1, 1, 3, 3, 1, 2, 2, 2, 2, 2, 2, 1, 1}, {13, 15, 19, 24}},
      {"dilation 2", {1, 1, 3, 3, 1, 2, 2, 1, 1, 1, 1, 0, 0, 2, 2}, {22}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(nolkref::conv2d(input, weights, r.g, q), r.expected);
  }

  // Depthwise int8: zi = -1, zw = 0, weights 3 and -2, bias {1, 0}, M {2^30, 2^31 - 1}, s {1, 0}, zo 3.
  nolkref::ConvQuant d;
  d.input_zero_point = -1;
  d.output_zero_point = 3;
  d.bias = {1, 0};
  d.multipliers = {1 << 30, 2147483647};
  d.shifts = {1, 0};
  const nolkref::ConvGeometry g{1, 2, 1, 2, 2, 1, 1, 1, 2, 1, 1, 0, 0, 1, 1, 2};
  EXPECT_EQ(nolkref::conv2d({10, -20, 5, 127}, {3, -2}, g, d), (std::vector<int64_t>{12, -11, -9, -128}));
}

}  // namespace
