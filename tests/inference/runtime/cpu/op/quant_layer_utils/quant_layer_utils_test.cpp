// The fixed-point set-up of the 8-bit operators: the worked examples, the int64 model of the multiplier
// rule in reference/quant_reference over random ratios, and the refusal of unusable scales.
#include "inference/runtime/cpu/op/quant_layer_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reference/quant_reference.h"
#include "tests/support/log_capture.h"

namespace {

using nolkllm::quantizeMultiplier;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Each row expects real = multiplier × 2^(exponent − 31) with the multiplier in [2^30, 2^31); e.g.
// 3.0 = 0.75 × 2^2 gives 0.75 × 2^31 = 1610612736 and exponent 2.
TEST(QuantizeMultiplier, WorkedExamples) {
  struct Row {
    const char* what;
    double real;
    int32_t multiplier, exponent;
  };
  // For 1 − 2^−33 the mantissa times 2^31 is 2^31 − 0.25, which rounds to 2^31; that does not fit,
  // so it is halved to 2^30 and the exponent rises to 1. Exponents below −31 flush to (0, 0).
  const Row rows[] = {
      {"0.5", 0.5, 1 << 30, 0},
      {"0.25", 0.25, 1 << 30, -1},
      {"0.75", 0.75, 1610612736, 0},
      {"3.0", 3.0, 1610612736, 2},
      {"mantissa rounds up to 2^31", 1.0 - std::ldexp(1.0, -33), 1 << 30, 1},
      {"tie rounds away from zero", 0.5 + std::ldexp(1.0, -32), (1 << 30) + 1, 0},
      {"negative tie rounds away from zero", -(0.5 + std::ldexp(1.0, -32)), -((1 << 30) + 1), 0},
      {"2^-32 is the smallest kept", std::ldexp(1.0, -32), 1 << 30, -31},
      {"below 2^-32 gives zero", std::ldexp(1.0, -32) * 0.999, 0, 0},
      {"subnormal gives zero", 5e-324, 0, 0},
      {"zero", 0.0, 0, 0},
      {"infinity gives zero", kInf, 0, 0},
      {"NaN gives zero", std::nan(""), 0, 0},
      {"huge ratio keeps its exponent", std::ldexp(0.75, 100), 1610612736, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const nolkllm::QuantizedMultiplier q = quantizeMultiplier(r.real);
    EXPECT_EQ(q.multiplier, r.multiplier);
    EXPECT_EQ(q.exponent, r.exponent);
    // Both the library and the int64 model must give the row's values, so the random test below
    // can trust the model.
    const nolkref::Multiplier ref = nolkref::quantizeMultiplier(r.real);
    EXPECT_EQ(ref.multiplier, r.multiplier);
    EXPECT_EQ(ref.exponent, r.exponent);
  }
}

TEST(QuantizeMultiplier, MatchesReferenceOnRandomRatios) {
  // The fixed seed makes any failing ratio reproducible from the message.
  std::mt19937_64 rng(8102);
  // Mantissas are drawn in [0.5, 1), the range of a normalised fraction. Exponents from −40 to 40
  // include ones below −31 that must flush to zero.
  std::uniform_real_distribution<double> mantissa(0.5, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  for (int i = 0; i < 20000; ++i) {
    double m = mantissa(rng);
    if (i % 4 == 1) m = (std::floor(m * 2147483648.0) + 0.5) / 2147483648.0;  // m * 2^31 an exact tie
    double real = std::ldexp(m, exponent(rng));
    // i % 8 == 3 never meets i % 4 == 1, so random ties are always positive; negative ties are
    // covered by the worked examples.
    if (i % 8 == 3) real = -real;
    const nolkllm::QuantizedMultiplier q = quantizeMultiplier(real);
    const nolkref::Multiplier ref = nolkref::quantizeMultiplier(real);
    ASSERT_EQ(q.multiplier, ref.multiplier) << real;
    ASSERT_EQ(q.exponent, ref.exponent) << real;
  }
}

// 13 channels in NC8HW8: 16 entries, 13 to 15 zero; each entry from the float product and the double
// division; a ratio of 1 or more is logged with its (negative) shift and kept.
TEST(ConvQuantizeParams, PerChannelRecord) {
  nolkllm::RequantParams params;
  params.input_scale = 0.5f;
  params.output_scale = 0.125f;
  std::vector<float> weight_scales(13);
  // The ratio is 0.5 × s / 0.125 = 4s; the largest, c = 12, gives 4 × 0.2197 ≈ 0.88, so after the
  // override only channel 4 reaches 1 or more, hence one log line.
  for (int c = 0; c < 13; ++c) weight_scales[c] = 0.0013f * (c + 1) * (c + 1);
  weight_scales[4] = 0.75f;  // ratio 3.0
  nolktest::LogCapture log;
  ASSERT_TRUE(nolkllm::getConvDealedQuantizeParams(params, weight_scales.data(), 13, true));
  ASSERT_EQ(params.multipliers.size(), 16u);
  ASSERT_EQ(params.shifts.size(), 16u);
  for (int c = 0; c < 13; ++c) {
    // Same arithmetic as the library: the float product is widened to double and then divided.
    const nolkref::Multiplier ref = nolkref::quantizeMultiplier(static_cast<double>(0.5f * weight_scales[c]) / 0.125f);
    EXPECT_EQ(params.multipliers[c], ref.multiplier) << c;
    // The stored shift is the negated exponent.
    EXPECT_EQ(params.shifts[c], -ref.exponent) << c;
  }
  for (int c = 13; c < 16; ++c) {
    EXPECT_EQ(params.multipliers[c], 0);
    EXPECT_EQ(params.shifts[c], 0);
  }
  // Ratio 3 = 0.75 × 2^2, so multiplier 1610612736 and shift −2.
  EXPECT_EQ(params.multipliers[4], 1610612736);
  EXPECT_EQ(params.shifts[4], -2);
  EXPECT_EQ(log.count("invalid real"), 1) << log.dump();
  EXPECT_TRUE(log.contains("Func: getConvDealedQuantizeParams() --- invalid real s1*s2/s3:3.000000,  leftshift:-2 "))
      << log.dump();

  // The same record is reused: without padding the vectors are resized to 13, not appended to.
  ASSERT_TRUE(nolkllm::getConvDealedQuantizeParams(params, weight_scales.data(), 13, false));
  EXPECT_EQ(params.multipliers.size(), 13u);
}

// The ratio is 0.02 × 0.005 / 0.05, computed as in the per-channel test.
TEST(ConvQuantizeParams, PerTensorRecord) {
  nolkllm::TensorRequantParams params;
  params.input_scale = 0.02f;
  params.weight_scale = 0.005f;
  params.output_scale = 0.05f;
  ASSERT_TRUE(nolkllm::getConvDealedQuantizeParams(params));
  const nolkref::Multiplier ref = nolkref::quantizeMultiplier(static_cast<double>(0.02f * 0.005f) / 0.05f);
  EXPECT_EQ(params.multiplier, ref.multiplier);
  EXPECT_EQ(params.shift, -ref.exponent);
  EXPECT_EQ(params.reserved[0], 0);
  EXPECT_EQ(params.reserved[1], 0);
}

// d = 2 max(s1, s2) = 1: input pairs 0.5 and 0.25, output pair 1 / (2^-20 * 2^20) = 1.
TEST(AddQuantizeParams, WorkedExample) {
  nolkllm::AddQuantParams params;
  params.input1_scale = 0.5f;
  params.input2_scale = 0.25f;
  params.output_scale = std::ldexp(1.0f, -20);
  ASSERT_TRUE(nolkllm::getAddQuantizeParams(params));
  // The input 1 pair is 2^30 × 2^(0 − 31) = 0.5; for input 2, shift 1 means exponent −1, giving
  // 0.25.
  EXPECT_EQ(params.input1_multiplier, 1 << 30);
  EXPECT_EQ(params.input1_shift, 0);
  EXPECT_EQ(params.input2_multiplier, 1 << 30);
  EXPECT_EQ(params.input2_shift, 1);
  // Shift −1 means exponent 1: 2^30 × 2^(1 − 31) = 1.
  EXPECT_EQ(params.output_multiplier, 1 << 30);
  EXPECT_EQ(params.output_shift, -1);
}

// Softmax: scale 2^-20 gives x = 64, e = 7, diff_min = -16252928; the clamp at 2147483647 for large
// scales; and diff_min saturating rather than overflowing for a tiny scale.
// Sigmoid: scale 2^-20 gives x = 128, e = 8, radius 7864320. ReLU: 0.5 / 0.25 = 2 gives 2^30 and 2.
TEST(ActivationQuantizeParams, WorkedExamples) {
  struct Row {
    float scale;
    int32_t multiplier, left_shift, diff_min;
  };
  // Rows cover an ordinary scale, one large enough to hit the clamp (multiplier 2147483647, shift
  // 31, diff_min 0), and one so small that diff_min saturates at the int32 minimum.
  const Row softmax[] = {
      {std::ldexp(1.0f, -20), 1 << 30, 7, -16252928},
      {64.0f, 2147483647, 31, 0},
      {std::ldexp(1.0f, -40), 1 << 30, -13, std::numeric_limits<int32_t>::min()},
  };
  for (const Row& r : softmax) {
    SCOPED_TRACE(r.scale);
    nolkllm::SoftmaxQuantParams params;
    params.input_scale = r.scale;
    ASSERT_TRUE(nolkllm::getSoftmaxQuantizeParams(params));
    EXPECT_EQ(params.multiplier, r.multiplier);
    EXPECT_EQ(params.left_shift, r.left_shift);
    EXPECT_EQ(params.diff_min, r.diff_min);
  }

  nolkllm::SigmoidQuantParams sigmoid;
  sigmoid.io.input_scale = std::ldexp(1.0f, -20);
  ASSERT_TRUE(nolkllm::getSigmoidQuantizeParams(sigmoid));
  EXPECT_EQ(sigmoid.multiplier, 1 << 30);
  EXPECT_EQ(sigmoid.left_shift, 8);
  EXPECT_EQ(sigmoid.input_radius, 7864320);

  nolkllm::ReluQuantParams relu;
  relu.io.input_scale = 0.5f;
  relu.io.output_scale = 0.25f;
  ASSERT_TRUE(nolkllm::getReluQuantizeParams(relu));
  // 2 = 0.5 × 2^2, so multiplier 2^30 and left shift 2.
  EXPECT_EQ(relu.multiplier, 1 << 30);
  EXPECT_EQ(relu.left_shift, 2);
}

// Scales that make no sense (negative, not finite, a zero divisor) are refused with an error line
// instead of yielding a meaningless or undefined multiplier; a zero factor is a valid (0, 0).
TEST(QuantizeParams, RefusesUnusableScales) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Zero is bad only as a divisor; each bad value goes into the output scale, the divisor in these
  // records.
  const float bad_scales[] = {0.0f, -0.5f, nan, inf};
  for (float bad : bad_scales) {
    SCOPED_TRACE(bad);
    nolktest::LogCapture log;
    nolkllm::TensorRequantParams tensor;
    tensor.input_scale = 0.5f;
    tensor.weight_scale = 0.5f;
    tensor.output_scale = bad;
    EXPECT_FALSE(nolkllm::getConvDealedQuantizeParams(tensor));
    nolkllm::RequantParams channels;
    channels.input_scale = 0.5f;
    channels.output_scale = bad;
    const float weights[2] = {0.5f, 0.5f};
    EXPECT_FALSE(nolkllm::getConvDealedQuantizeParams(channels, weights, 2, true));
    nolkllm::AddQuantParams add;
    add.input1_scale = 0.5f;
    add.input2_scale = 0.5f;
    add.output_scale = bad;
    EXPECT_FALSE(nolkllm::getAddQuantizeParams(add));
    nolkllm::ReluQuantParams relu;
    relu.io.input_scale = 0.5f;
    relu.io.output_scale = bad;
    EXPECT_FALSE(nolkllm::getReluQuantizeParams(relu));
    // The calls below put the bad value where it is not the divisor, so zero is skipped for them.
    if (bad != 0.0f) {
      const float bad_weights[2] = {0.5f, bad};
      channels.output_scale = 0.5f;
      EXPECT_FALSE(nolkllm::getConvDealedQuantizeParams(channels, bad_weights, 2, true));
      nolkllm::SoftmaxQuantParams softmax;
      softmax.input_scale = bad;
      EXPECT_FALSE(nolkllm::getSoftmaxQuantizeParams(softmax));
      nolkllm::SigmoidQuantParams sigmoid;
      sigmoid.io.input_scale = bad;
      EXPECT_FALSE(nolkllm::getSigmoidQuantizeParams(sigmoid));
    }
    // The four calls above run for every bad value, so at least 4 error lines are expected,
    // exactly the count that zero produces.
    EXPECT_GE(log.count("inference/runtime/cpu/op/quant_layer_utils.cpp, Func: "), 4) << log.dump();
  }
  // Scales whose float product overflows.
  nolkllm::TensorRequantParams overflow;
  // The float product 1e60 exceeds the float range.
  overflow.input_scale = 1e30f;
  overflow.weight_scale = 1e30f;
  overflow.output_scale = 1.0f;
  EXPECT_FALSE(nolkllm::getConvDealedQuantizeParams(overflow));

  // weight_scale keeps its default; the expected (0, 0) treats it as a zero factor, which is
  // accepted.
  nolkllm::TensorRequantParams zero_weight;
  zero_weight.input_scale = 0.5f;
  zero_weight.output_scale = 0.5f;
  ASSERT_TRUE(nolkllm::getConvDealedQuantizeParams(zero_weight));
  EXPECT_EQ(zero_weight.multiplier, 0);
  EXPECT_EQ(zero_weight.shift, 0);
}

}  // namespace
