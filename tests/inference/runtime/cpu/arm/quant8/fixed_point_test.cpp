// The fixed-point exp and reciprocal helpers on their exact values: a = 0, the polynomial's centre, the
// barrel of exp factors, and the reciprocal at both ends and in the middle of its range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "inference/runtime/cpu/arm/quant8/fixed_point.h"

namespace {

using nolkllm::fixedExpNearZero;
using nolkllm::fixedExpNegative4;
using nolkllm::fixedExpNegative5;
using nolkllm::fixedOneOverOnePlusX;

TEST(FixedPoint, ExactValues) {
  const int64_t e_minus_4 = static_cast<int64_t>(std::floor(std::exp(-4.0) * 2147483648.0));
  EXPECT_EQ(fixedExpNegative4(0), 2147483647);
  EXPECT_EQ(fixedExpNegative4(-4 * (1 << 27)), e_minus_4 + 11);
  EXPECT_EQ(fixedExpNearZero(-(1 << 28)), 1895147668);
  const int64_t e_minus_1 = static_cast<int64_t>(std::floor(std::exp(-1.0) * 2147483648.0));
  EXPECT_EQ(fixedExpNegative5(0), 2147483647);
  EXPECT_EQ(fixedExpNegative5(-(1 << 26)), e_minus_1 + 224);
  EXPECT_EQ(fixedExpNegative5(-16 * (1 << 26)), 242);
  EXPECT_EQ(fixedExpNegative5(INT32_MIN), 0);
  EXPECT_EQ(fixedOneOverOnePlusX(0), 2147483647);
  EXPECT_EQ(fixedOneOverOnePlusX(1 << 30), static_cast<int32_t>((int64_t{1} << 32) / 3 - 3));
  EXPECT_EQ(fixedOneOverOnePlusX(2147483647), (1 << 30) - 4);
  EXPECT_EQ(nolkllm::fixedMulHigh(INT32_MIN, INT32_MIN), INT32_MAX);
}

// Over the whole input range the results stay within the polynomial's error (about 5e-7) of the real
// functions, so no factor of the barrel is applied for the wrong bit.
TEST(FixedPoint, CloseToTheRealFunctions) {
  for (int64_t a = 0; a >= -(int64_t{16} << 27); a -= 9876543) {
    const double want = std::exp(static_cast<double>(a) / 134217728.0) * 2147483648.0;
    EXPECT_NEAR(fixedExpNegative4(static_cast<int32_t>(a)), want, 1024.0) << a;
  }
  for (int64_t a = 0; a > INT32_MIN; a -= 19753087) {
    const double want = std::exp(static_cast<double>(a) / 67108864.0) * 2147483648.0;
    EXPECT_NEAR(fixedExpNegative5(static_cast<int32_t>(a)), want, 1024.0) << a;
  }
  for (int64_t a = 0; a < 2147483647; a += 98765431) {
    const double want = 2147483648.0 / (1.0 + static_cast<double>(a) / 2147483648.0);
    EXPECT_NEAR(fixedOneOverOnePlusX(static_cast<int32_t>(a)), want, 16.0) << a;
  }
}

}  // namespace
