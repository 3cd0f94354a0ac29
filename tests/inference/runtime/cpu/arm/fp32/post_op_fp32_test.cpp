// The bias-plus-activation post-ops over NC4HW4 blocks, against the double reference, for plane sizes
// that take only single pixels, one 4-pixel step and a tail, or nothing; and the choice between the
// fused kernels and a later doActivation, which must apply the activation exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "inference/runtime/cpu/arm/fp32/post_op_fp32.h"
#include "reference/activation_reference.h"

namespace {

using namespace nolkllm;

constexpr float kPostOpStale = -77.5f;

std::vector<float> postOpRamp(size_t n, float step, float start) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 23);
  return v;
}

TEST(PostOpFp32, EachKernelAddsTheBlockBiasAndActivates) {
  struct Kernel {
    PostOpFp32 fn;
    int code;  // the activation it fuses
  };
  const Kernel kernels[] = {{addBiasFp32ForNC4HW4, 0},
                            {addBiasReluFp32ForNC4HW4, 1},
                            {addBiasRelu6Fp32ForNC4HW4, 2},
                            {addBiasHardSwishFp32ForNC4HW4, 7},
                            {addBiasHardSigmoidFp32ForNC4HW4, 8}};
  const std::vector<float> bias = {0.5f, -1.0f, 2.0f, -3.5f, 4.0f, 0.0f, -0.25f, 7.0f};
  for (const Kernel& k : kernels) {
    for (size_t plane : {0u, 1u, 3u, 5u, 9u}) {
      for (size_t blocks : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << "code " << k.code << ", plane " << plane << ", blocks " << blocks);
        const size_t n = blocks * plane * 4;
        const std::vector<float> src = postOpRamp(n, 0.61f, -6.0f);
        std::vector<float> data = src;
        data.push_back(kPostOpStale);
        k.fn(data.data(), bias.data(), plane, blocks);
        for (size_t i = 0; i < n; ++i) {
          const size_t lane = (i / (plane * 4)) * 4 + i % 4;
          const double want = nolkref::activationReference(k.code, static_cast<double>(src[i]) + bias[lane]);
          EXPECT_NEAR(data[i], want, 2e-6 * (1.0 + std::abs(want))) << i;
        }
        EXPECT_EQ(data[n], kPostOpStale);
      }
    }
  }
  std::vector<float> untouched = {1.0f, -2.0f, 3.0f, -4.0f};
  noBiasFp32ForNC4HW4(untouched.data(), bias.data(), 1, 1);
  EXPECT_EQ(untouched, std::vector<float>({1.0f, -2.0f, 3.0f, -4.0f}));
}

// A convolution-like forward runs the selected post-op on each block, then finishActivationFp32 on the
// whole output; every path must leave activation(x + bias) (or activation(x) without a bias).
TEST(PostOpFp32, SelectionAppliesTheActivationOnce) {
  const std::vector<float> bias = {1.5f, -0.5f, 0.25f, -2.0f};
  for (bool has_bias : {false, true}) {
    for (int code : {0, 1, 2, 4, 5, 6, 7, 8}) {
      SCOPED_TRACE(testing::Message() << "bias " << has_bias << ", code " << code);
      const std::vector<float> src = postOpRamp(4 * 6, 0.45f, -4.0f);
      std::vector<float> data = src;
      selectPostOpFp32(has_bias, code)(data.data(), bias.data(), 6, 1);
      finishActivationFp32(has_bias, code, data.data(), static_cast<int64_t>(data.size()));
      for (size_t i = 0; i < src.size(); ++i) {
        const double t = static_cast<double>(src[i]) + (has_bias ? bias[i % 4] : 0.0f);
        const double want = nolkref::activationReference(code, t);
        EXPECT_NEAR(data[i], want, nolkref::activationTolerance(code, want) + 2e-6) << i;
      }
    }
  }
  EXPECT_EQ(selectPostOpFp32(true, 4), &addBiasFp32ForNC4HW4);
  EXPECT_EQ(selectPostOpFp32(true, 7), &addBiasHardSwishFp32ForNC4HW4);
  EXPECT_EQ(selectPostOpFp32(false, 1), &noBiasFp32ForNC4HW4);
}

}  // namespace
