// The per-channel and element-wise NC4HW4 kernels against the double reference: plane sizes that take
// only single pixels, one full step, a step and a tail, or nothing; in-place use; PReLU on signed zeros
// and NaN; and the add kernels over rows with strides wider than a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "inference/runtime/cpu/arm/fp32/elementwise_fp32.h"
#include "reference/activation_reference.h"

namespace {

using namespace nolkllm;

// Sentinel for cells past the kernel's output, compared exactly.
constexpr float kElementwiseStale = -77.5f;

// Values repeat every 29 elements; with step 0.43 from -6 they span -6 to 6.04, crossing 0, ±3 and
// 6, so every clamp of the activations is reached.
std::vector<float> elementwiseRamp(size_t n, float step, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 29);
  return v;
}

// Lane of element i of `plane`-pixel blocks: its per-channel parameter.
size_t laneOf(size_t i, size_t plane) { return (i / (plane * 4)) * 4 + i % 4; }

// Scale-bias kernels take (dst, src, bias, scale) while scale-only kernels take (dst, scale, src);
// each entry sets exactly one of the two pointers.
TEST(ElementwiseFp32, PerChannelKernels) {
  using ScaleBias = void (*)(float*, const float*, const float*, const float*, size_t, size_t);
  using Scale = void (*)(float*, const float*, const float*, size_t, size_t);
  struct Kernel {
    ScaleBias scale_bias;
    Scale scale;
    int code;
  };
  // The code selects the reference activation the kernel's result is compared with.
  const Kernel kernels[] = {{scaleBiasFp32ForNC4HW4, nullptr, 0},      {scaleBiasReluFp32ForNC4HW4, nullptr, 1},
                            {scaleBiasRelu6Fp32ForNC4HW4, nullptr, 2}, {nullptr, scaleFp32ForNC4HW4, 0},
                            {nullptr, scaleReluFp32ForNC4HW4, 1},      {nullptr, scaleHardSwishFp32ForNC4HW4, 7},
                            {nullptr, scaleHardSigmoidFp32ForNC4HW4, 8}};
  // Eight per-channel values: two blocks of four lanes.
  const std::vector<float> scale = {1.5f, -2.0f, 0.5f, 3.0f, -0.25f, 1.0f, 2.5f, -1.5f};
  const std::vector<float> bias = {0.5f, -1.0f, 2.0f, -3.5f, 4.0f, 0.0f, -0.25f, 7.0f};
  for (const Kernel& k : kernels) {
    // Planes of 0, 7, 8 and 15 pixels.
    for (size_t plane : {0u, 7u, 8u, 15u}) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(testing::Message() << "code " << k.code << (k.scale ? " scale" : " scale-bias") << ", plane "
                                        << plane << (in_place ? ", in place" : ""));
        // Two blocks of plane pixels of four floats, e.g. 56 floats for plane 7.
        const size_t blocks = 2, n = blocks * plane * 4;
        const std::vector<float> src = elementwiseRamp(n, 0.43f, -6.0f);
        std::vector<float> out(n + 1, kElementwiseStale), data = src;
        // In place, dst aliases the source buffer data; out is then left untouched.
        float* dst = in_place ? data.data() : out.data();
        if (k.scale_bias) k.scale_bias(dst, data.data(), bias.data(), scale.data(), plane, blocks);
        if (k.scale) k.scale(dst, scale.data(), data.data(), plane, blocks);
        for (size_t i = 0; i < n; ++i) {
          // For plane 7, element 30 lies in block 1 (30 / 28) at lane 2, so it uses parameter 6.
          const size_t lane = laneOf(i, plane);
          const double t = static_cast<double>(src[i]) * scale[lane] + (k.scale_bias ? bias[lane] : 0.0);
          const double want = nolkref::activationReference(k.code, t);
          ASSERT_NEAR(dst[i], want, 2e-6 * (1.0 + std::abs(want))) << i;
        }
        EXPECT_EQ(out[n], kElementwiseStale);
      }
    }
  }
}

TEST(ElementwiseFp32, PreluTakesTheProductForZerosAndKeepsNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> slope = {0.5f, -2.0f, 0.0f, 3.0f};
  for (size_t plane : {3u, 4u, 9u}) {
    SCOPED_TRACE(plane);
    std::vector<float> src = elementwiseRamp(plane * 4, 0.7f, -5.0f);
    src[0] = -0.0f;
    src[1] = 0.0f;
    src[2] = nan;
    std::vector<float> dst(plane * 4 + 1, kElementwiseStale);
    preluFp32ForNC4HW4(dst.data(), src.data(), slope.data(), plane, 1);
    EXPECT_TRUE(std::signbit(dst[0]));   // -0 * 0.5
    EXPECT_TRUE(std::signbit(dst[1]));   // 0 * -2
    EXPECT_TRUE(std::isnan(dst[2]));
    // One block only, so the slope of element i is slope[i % 4].
    for (size_t i = 3; i < plane * 4; ++i) EXPECT_EQ(dst[i], src[i] > 0 ? src[i] : src[i] * slope[i % 4]) << i;
    EXPECT_EQ(dst[plane * 4], kElementwiseStale);
  }
}

// Rows of `width` pixels, `height` rows, each operand with its own row stride; floats between rows
// are not written.
TEST(ElementwiseFp32, AddRowsWithStrides) {
  // Strides are in floats; a stride of 0 is only used with a single row.
  struct Shape {
    size_t width, height, dst_stride, a_stride, b_stride;
  };
  const Shape shapes[] = {{5, 1, 0, 0, 0}, {3, 1, 0, 0, 0}, {5, 2, 28, 24, 32}, {8, 3, 36, 32, 40}};
  for (int relu : {0, 1}) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(testing::Message() << "relu " << relu << ", width " << s.width << ", height " << s.height);
      const size_t rows = s.height;
      // Each row is sized for the larger of its stride and width*4, so a zero stride still holds
      // one row.
      const std::vector<float> a = elementwiseRamp(rows * std::max<size_t>(s.a_stride, s.width * 4), 0.37f, -4.0f);
      const std::vector<float> b = elementwiseRamp(rows * std::max<size_t>(s.b_stride, s.width * 4), -0.29f, 3.0f);
      std::vector<float> dst(rows * std::max<size_t>(s.dst_stride, s.width * 4) + 1, kElementwiseStale);
      (relu ? addReluFp32ForNC4HW4 : addFp32ForNC4HW4)(dst.data(), a.data(), b.data(), s.width, s.dst_stride,
                                                       s.a_stride, s.b_stride, s.height);
      for (size_t r = 0; r < rows; ++r) {
        for (size_t i = 0; i < s.width * 4; ++i) {
          const double sum = static_cast<double>(a[r * s.a_stride + i]) + b[r * s.b_stride + i];
          EXPECT_FLOAT_EQ(dst[r * s.dst_stride + i], relu && sum < 0 ? 0.0 : sum) << r << " " << i;
        }
        // Floats between width*4 and the stride, in every row but the last, are gaps the kernel
        // must not write.
        for (size_t i = s.width * 4; r + 1 < rows && i < s.dst_stride; ++i) {
          EXPECT_EQ(dst[r * s.dst_stride + i], kElementwiseStale);
        }
      }
      // The final cell proves nothing is stored past the last row.
      EXPECT_EQ(dst.back(), kElementwiseStale);
    }
  }
}

}  // namespace
