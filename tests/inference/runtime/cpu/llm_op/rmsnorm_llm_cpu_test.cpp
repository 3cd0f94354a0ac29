// RMS norm (LLM op 120) against scalar models of the stated rounding order and a double reference.
#include <gtest/gtest.h>

#include <cmath>

#include "base/utils/cpu_features.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
using nolktest::randomFloats;
using nolktest::toHalves;
constexpr int kRmsNorm = 120;

// Copies `size` bytes starting at `data`. Callers pass 4 bytes per float and 2 per half.
std::string bytesOf(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

// The fp32 leaf's order: squares summed in double and rounded to float per element, then
// gamma * (x / sqrt(ms + eps)) in float.
std::vector<float> modelFp32(const std::vector<float>& x, const std::vector<float>& gamma, float eps, int d2) {
  std::vector<float> out(x.size());
  // The row count is x.size() / d2, so x must hold whole rows.
  for (size_t r = 0; r < x.size() / d2; ++r) {
    float s = 0.0f;
    // Each square is added in double, but the running sum is rounded back to float after every
    // element. This reproduces the leaf's accumulated rounding, not a pure double sum.
    for (int j = 0; j < d2; ++j) s = static_cast<float>(double(s) + double(x[r * d2 + j]) * double(x[r * d2 + j]));
    // Epsilon is added to the float mean before the root. With a zero row and eps 0 this is
    // sqrt(0), and the division below yields NaN.
    const float root = std::sqrt(s / static_cast<float>(d2) + eps);
    // The order gamma * (x / root) is kept because (gamma * x) / root can differ in the last bit,
    // and the test compares exactly.
    for (int j = 0; j < d2; ++j) out[r * d2 + j] = gamma[j] * (x[r * d2 + j] / root);
  }
  return out;
}

// The fp16 leaf's order, each step rounded to fp16 by conversion; an infinite fp16 sum is replaced by
// the row's sum in float (returns false then, as the row is no longer the plain model).
bool modelFp16Row(const uint16_t* x, const uint16_t* gamma, int d2, uint16_t* out) {
  uint16_t s = 0;
  // Each square plus the sum is formed in float, then rounded to half. For example, 4096 values of
  // 8 pass the half maximum of 65504 and become infinite.
  for (int j = 0; j < d2; ++j) s = floatToHalf(halfToFloat(x[j]) * halfToFloat(x[j]) + halfToFloat(s));
  // An overflowing row makes the model return false. Callers assert true, so their rows must keep
  // a finite half sum.
  if (std::isinf(halfToFloat(s))) return false;
  // The mean is rounded to half before the root, and epsilon is a fixed 1e-5 here. This matches
  // the fp16 leaf ignoring the "epsilon" attribute.
  const float ms = halfToFloat(floatToHalf(halfToFloat(s) / static_cast<float>(d2)));
  const float sd = std::sqrt(ms + 1e-5f);
  for (int j = 0; j < d2; ++j) {
    // x / sd is rounded to half before the gamma product, giving the leaf's second rounding.
    const uint16_t z = floatToHalf(halfToFloat(x[j]) / sd);
    out[j] = floatToHalf(halfToFloat(gamma[j]) * halfToFloat(z));  // exact product, one rounding
  }
  return true;
}

// The row's sum of squares is recomputed for every j, all in double. This is quadratic in d2 but
// only 4096² operations for the widest shape.
double referenceValue(const double* row, const double* gamma, int d2, double eps, int j) {
  double sum = 0.0;
  for (int k = 0; k < d2; ++k) sum += row[k] * row[k];
  return gamma[j] * row[j] / std::sqrt(sum / d2 + eps);
}

struct Shape {
  int d0, d1, d2;
};
// The shapes cover a single-element row, odd widths 7, 33 and 100, a 4096-wide row, and several
// rows per batch via d0·d1.
const Shape kShapes[] = {{1, 1, 1}, {2, 3, 7}, {1, 5, 33}, {1, 1, 4096}, {3, 2, 100}};

TEST(RmsNormFP32, MatchesTheScalarModelAndTheDoubleReference) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.d0 << "x" << s.d1 << "x" << s.d2);
    const size_t n = static_cast<size_t>(s.d0) * s.d1 * s.d2;
    const std::vector<float> x = randomFloats(n, -3.0f, 3.0f, s.d2);
    const std::vector<float> gamma = randomFloats(s.d2, 0.5f, 1.5f, s.d2 + 1);
    nolktest::LLMOpHarness h(1, 3);
    nolkllm::FeatureMap* in = h.addInput({s.d0, s.d1, s.d2});
    nolkllm::FeatureMap* out = h.addOutput({s.d0, s.d1, s.d2});
    h.addWeight({s.d2}, 1, bytesOf(gamma.data(), 4 * gamma.size()));
    // The fp32 leaf takes epsilon from the attribute, so it is set to match the 1e-5 passed to
    // `modelFp32`.
    h.layer().attrs["epsilon"].set_float_value(1e-5f);
    h.setInput(in, x);
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(out->dims_, (std::vector<int>{s.d0, s.d1, s.d2}));
    const std::vector<float> got = h.read<float>(out);
    const std::vector<float> model = modelFp32(x, gamma, 1e-5f, s.d2);
    const std::vector<double> xd(x.begin(), x.end()), gd(gamma.begin(), gamma.end());
    for (size_t i = 0; i < n; ++i) {
      // The leaf must equal the float model bit for bit.
      ASSERT_EQ(got[i], model[i]) << "element " << i;
      // i - i % d2 is the start of element i's row. For d2 = 7 and i = 10, the row starts at 7 and
      // j = 3.
      const double ref = referenceValue(&xd[i - i % s.d2], gd.data(), s.d2, 1e-5, static_cast<int>(i % s.d2));
      // The tolerance is 1e-5 relative, plus an absolute floor of 1e-8 for values near zero.
      ASSERT_NEAR(got[i], ref, 1e-5 * (std::fabs(ref) + 1e-3)) << "element " << i;
    }
  }
}

TEST(RmsNormFP16, MatchesTheScalarModelAndTheDoubleReference) {
  // Without half arithmetic the creator returns null for op 120, so the test cannot run.
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.d0 << "x" << s.d1 << "x" << s.d2);
    const size_t n = static_cast<size_t>(s.d0) * s.d1 * s.d2;
    const std::vector<uint16_t> x = toHalves(randomFloats(n, -2.0f, 2.0f, s.d2));
    const std::vector<uint16_t> gamma = toHalves(randomFloats(s.d2, 0.5f, 1.5f, s.d2 + 1));
    nolktest::LLMOpHarness h(2, 3);
    nolkllm::FeatureMap* in = h.addInput({s.d0, s.d1, s.d2});
    nolkllm::FeatureMap* out = h.addOutput({s.d0, s.d1, s.d2});
    // No epsilon attribute is set here; the fp16 model uses its fixed 1e-5.
    h.addWeight({s.d2}, 2, bytesOf(gamma.data(), 2 * gamma.size()));
    h.setInput(in, x);
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    ASSERT_EQ(h.run(), 0);
    const std::vector<uint16_t> got = h.read<uint16_t>(out);
    std::vector<uint16_t> model(n);
    for (size_t r = 0; r < n / s.d2; ++r) {
      // Inputs in [-2, 2] keep each square at most 4, so even d2 = 4096 sums to at most 16384.
      // That stays finite in half, and the model never returns false.
      ASSERT_TRUE(modelFp16Row(&x[r * s.d2], gamma.data(), s.d2, &model[r * s.d2]));
    }
    std::vector<double> xd(n), gd(s.d2);
    for (size_t i = 0; i < n; ++i) xd[i] = halfToFloat(x[i]);
    for (int j = 0; j < s.d2; ++j) gd[j] = halfToFloat(gamma[j]);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], model[i]) << "element " << i;
      // The fp16 running sum loses the small squares of long rows, so the double reference is only
      // close for short ones.
      if (s.d2 <= 33) {
        const double ref = referenceValue(&xd[i - i % s.d2], gd.data(), s.d2, 1e-5, static_cast<int>(i % s.d2));
        // The tolerance is 1% relative plus 1e-3 absolute, wide enough for the half roundings.
        ASSERT_NEAR(halfToFloat(got[i]), ref, 1e-2 * std::fabs(ref) + 1e-3) << "element " << i;
      }
    }
  }
}

TEST(RmsNormFP16, AnOverflowingRowIsNormalisedInsteadOfZeroed) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  // Row 0: 4096 values of 8 sum to 262144 > 65504; row 1 stays finite and follows the fp16 model.
  const int d2 = 4096;
  std::vector<uint16_t> x(2 * d2, floatToHalf(8.0f));
  // Values in [-1, 1] keep row 1's half sum below 4096, far from overflow.
  const std::vector<uint16_t> small = toHalves(randomFloats(d2, -1.0f, 1.0f, 7));
  std::copy(small.begin(), small.end(), x.begin() + d2);
  const std::vector<uint16_t> gamma(d2, floatToHalf(0.5f));
  nolktest::LLMOpHarness h(2);
  nolkllm::FeatureMap* in = h.addInput({1, 2, d2});
  nolkllm::FeatureMap* out = h.addOutput({1, 2, d2});
  h.addWeight({d2}, 2, bytesOf(gamma.data(), 2 * d2));
  h.setInput(in, x);
  ASSERT_NE(h.create(kRmsNorm), nullptr);
  ASSERT_EQ(h.run(), 0);
  const std::vector<uint16_t> got = h.read<uint16_t>(out);
  // Row 0's half sum is infinite, yet every output must come out near gamma times 1, not zero or
  // NaN.
  for (int j = 0; j < d2; ++j) ASSERT_NEAR(halfToFloat(got[j]), 0.5, 1e-3) << j;  // 0.5 * 8 / 8
  std::vector<uint16_t> model(d2);
  ASSERT_TRUE(modelFp16Row(&x[d2], gamma.data(), d2, model.data()));
  // Row 1 must still match the plain fp16 model bit for bit, so the overflow handling does not
  // leak into the next row.
  EXPECT_TRUE(std::equal(model.begin(), model.end(), got.begin() + d2));
}

TEST(RmsNorm, EpsilonAndZeroRows) {
  // Without "epsilon" the fp32 leaf divides 0 by 0; the fp16 leaf always adds 1e-5 and gives zeros.
  {
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 1, 5});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 5});
    const std::vector<float> gamma(5, 1.0f);
    h.addWeight({5}, 1, bytesOf(gamma.data(), 20));
    h.setInput(in, std::vector<float>(5, 0.0f));
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    ASSERT_EQ(h.run(), 0);
    for (float v : h.read<float>(out)) EXPECT_TRUE(std::isnan(v));
  }
  if (nolkllm::cpuHasFp16Arith()) {
    nolktest::LLMOpHarness h(2);
    nolkllm::FeatureMap* in = h.addInput({1, 1, 5});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 5});
    const std::vector<uint16_t> gamma(5, floatToHalf(1.0f));
    h.addWeight({5}, 2, bytesOf(gamma.data(), 10));
    h.layer().attrs["epsilon"].set_float_value(100.0f);  // not read by the fp16 leaf
    h.setInput(in, std::vector<uint16_t>(5, 0));
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    ASSERT_EQ(h.run(), 0);
    // With the fixed epsilon, 0 / sqrt(1e-5) is exactly 0.
    for (uint16_t v : h.read<uint16_t>(out)) EXPECT_EQ(halfToFloat(v), 0.0f);
  }
  // Equal values v with epsilon 1e-5: gamma * v / sqrt(v^2 + 1e-5).
  {
    // v² = 9e-6 is comparable to epsilon 1e-5, so epsilon changes the result. The root is
    // sqrt(1.9e-5) ≈ 0.004359, and the output is about gamma × 0.688 instead of gamma × 1.
    const float v = 0.003f;
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 1, 3});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 3});
    const std::vector<float> gamma = {1.0f, 2.0f, -0.5f};
    h.addWeight({3}, 1, bytesOf(gamma.data(), 12));
    h.layer().attrs["epsilon"].set_float_value(1e-5f);
    h.setInput(in, std::vector<float>(3, v));
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    ASSERT_EQ(h.run(), 0);
    const std::vector<float> got = h.read<float>(out);
    for (int j = 0; j < 3; ++j) {
      const double expected = gamma[j] * v / std::sqrt(double(v) * v + 1e-5);
      // The tolerance is one part in a million of the expected value, so epsilon must be added
      // exactly as stated.
      EXPECT_NEAR(got[j], expected, 1e-6 * std::fabs(expected)) << j;
    }
  }
}

TEST(RmsNormFP32, DebugTraces) {
  nolktest::NolkLogLevel level(1);
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({1, 2, 4});
  h.addOutput({1, 2, 4});
  const std::vector<float> gamma(4, 1.0f);
  h.addWeight({4}, 1, bytesOf(gamma.data(), 16));
  h.setInput(in, std::vector<float>(8, 1.0f));
  ASSERT_NE(h.create(kRmsNorm), nullptr);
  // `resize` runs before the capture starts, so only lines logged by `forward` are compared.
  ASSERT_EQ(h.resize(), 0);
  nolktest::LogCapture log;
  ASSERT_EQ(h.forward(), 0);
  std::vector<std::string> debug;
  for (const auto& line : log.lines()) {
    // Only priority-3 lines are kept; other lines logged during `forward` are ignored.
    if (line.priority == 3) debug.push_back(line.text);
  }
  // Order and exact text both count: only the first line ends in a newline.
  EXPECT_EQ(debug, (std::vector<std::string>{"RmsNormLLMCPUFP32::forward\n", "entering rms_norm_fp32",
                                             "input shape: [1, 2, 4]", "rms_norm_fp32 finished"}));
}

TEST(RmsNorm, RankAndGainChecks) {
  const std::vector<float> gamma(8, 1.0f);
  {
    // A two-dimensional input fails resize without a message.
    nolktest::LLMOpHarness h(1);
    h.addInput({4, 8});
    h.addOutput({4, 8});
    h.addWeight({8}, 1, bytesOf(gamma.data(), 32));
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    nolktest::LogCapture log;
    // A rank-2 input is refused with -2, and the capture must stay empty.
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  {
    // The forward checks both ranks again.
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 4, 8});
    h.addOutput({1, 4, 8});
    h.addWeight({8}, 1, bytesOf(gamma.data(), 32));
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    ASSERT_EQ(h.resize(), 0);
    // The input becomes rank 2 only after a successful `resize`, so only the check in `forward`
    // can catch it. Its message reports the ranks as 2 for the input and 3 for the output.
    in->dims_ = {4, 8};
    nolktest::LogCapture log;
    EXPECT_EQ(h.forward(), -2);
    EXPECT_TRUE(log.contains("Func: forward() --- dimSize of bottom or top is 2, 3, instead of 3.")) << log.dump();
  }
  {
    // A gain shorter than the rows would be read past its end.
    nolktest::LLMOpHarness h(1);
    h.addInput({1, 4, 16});
    h.addOutput({1, 4, 16});
    // An 8-value gain against rows of 16 must be refused in `resize`, before any forward reads it.
    h.addWeight({8}, 1, bytesOf(gamma.data(), 32));
    ASSERT_NE(h.create(kRmsNorm), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.contains("gamma holds 8 values for rows of 16.")) << log.dump();
  }
}

}  // namespace
