// doActivation against the double reference for every code and the counts that split the 4-lane body
// from the tail; the position-dependent forms of HardSwish and HardSigmoid; the TanH clamp; and the
// codes it refuses, which leave the destination untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"
#include "reference/activation_reference.h"
#include "tests/support/log_capture.h"

namespace {

using nolkllm::doActivation;

constexpr float kStale = -123.25f;

std::vector<float> inputs(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 37 % 29) - 14) * 0.55f;
  return v;
}

TEST(DoActivation, EveryComputedCodeMatchesTheReferenceInPlaceAndOutOfPlace) {
  for (int code : {1, 2, 4, 5, 6, 7, 8}) {
    for (size_t count : {0u, 1u, 3u, 4u, 5u, 13u}) {
      SCOPED_TRACE(testing::Message() << "code " << code << ", count " << count);
      const std::vector<float> src = inputs(count);
      std::vector<float> dst(count + 1, kStale);
      doActivation(code, dst.data(), src.data(), static_cast<int64_t>(count));
      std::vector<float> in_place = src;
      doActivation(code, in_place.data(), in_place.data(), static_cast<int64_t>(count));
      for (size_t i = 0; i < count; ++i) {
        const double want = nolkref::activationReference(code, src[i]);
        EXPECT_NEAR(dst[i], want, nolkref::activationTolerance(code, want)) << "x = " << src[i];
        EXPECT_EQ(in_place[i], dst[i]);
      }
      EXPECT_EQ(dst[count], kStale);  // nothing past count
    }
  }
}

TEST(DoActivation, SaturatesAndKeepsNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int code;
    float x;
    float want;
  };
  const Case cases[] = {{4, -5.0001f, -1.0f}, {4, 5.0001f, 1.0f}, {4, -80.0f, -1.0f}, {5, -100.0f, 0.0f},
                        {5, 100.0f, 1.0f},    {6, -100.0f, -1.0f}, {2, 1e9f, 6.0f},    {8, -9.0f, 0.0f}};
  for (const Case& c : cases) {
    float y = kStale;
    doActivation(c.code, &y, &c.x, 1);
    EXPECT_EQ(y, c.want) << "code " << c.code << ", x = " << c.x;
  }
  // ±5 take the rational form, which overshoots 1 slightly, unlike the clamp just beyond.
  for (float x : {-5.0f, 5.0f}) {
    float y = 0.0f;
    doActivation(4, &y, &x, 1);
    EXPECT_GT(std::fabs(y), 1.0f);
    EXPECT_NEAR(y, std::tanh(x), 1.2e-4);
  }
  // A NaN stays NaN in ReLU, whether it lands in the 4-lane body or in the tail.
  std::vector<float> v(5, nan);
  doActivation(1, v.data(), v.data(), 5);
  for (float y : v) EXPECT_TRUE(std::isnan(y));
}

// The 4-lane forms multiply by 1/6 rounded to float, the tails divide by 6: the position of a value
// decides its last bit.
TEST(DoActivation, HardFormsDependOnThePosition) {
  const float k = 0.16666667f;
  int differing = 0;
  for (int i = -40; i <= 40; ++i) {
    const float x = static_cast<float>(i) * 0.0737f;
    const float clamp = std::fmin(std::fmax(x + 3.0f, 0.0f), 6.0f);
    const std::vector<float> src(5, x);
    std::vector<float> swish(5), sigmoid(5);
    doActivation(7, swish.data(), src.data(), 5);
    doActivation(8, sigmoid.data(), src.data(), 5);
    for (int p = 0; p < 4; ++p) {
      EXPECT_EQ(swish[p], x * (clamp * k)) << x;
      EXPECT_EQ(sigmoid[p], clamp * k) << x;
    }
    EXPECT_EQ(swish[4], (x * clamp) / 6.0f) << x;
    EXPECT_EQ(sigmoid[4], clamp / 6.0f) << x;
    differing += swish[0] != swish[4] || sigmoid[0] != sigmoid[4];
  }
  EXPECT_GT(differing, 0);  // the table does reach values where the two forms differ
}

TEST(DoActivation, RefusedCodesWriteNothingAndLogTheirMessage) {
  const int saved = *nolkllm::getLogLevel();
  *nolkllm::getLogLevel() = 4;
  struct Case {
    int code;
    const char* message;  // null: nothing logged
  };
  const Case cases[] = {
      {0, nullptr},
      {3, "File: inference/runtime/cpu/arm/arm_common_function, Func: preluIntrinsic() --- Prelu_c data is nullptr"},
      {9, "File: inference/runtime/cpu/arm/arm_common_function, Func: doActivation() --- doActivation not support 9 type"},
      {12, "doActivation not support 12 type"},
      {-1, "doActivation not support -1 type"},
  };
  const std::vector<float> src = inputs(6);
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    std::vector<float> dst(6, kStale);
    doActivation(c.code, dst.data(), src.data(), 6);
    EXPECT_EQ(dst, std::vector<float>(6, kStale)) << c.code;
    if (c.message == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      EXPECT_EQ(log.count(c.message), 1) << log.dump();
    }
  }
  *nolkllm::getLogLevel() = saved;
}

}  // namespace
