// Layer norm (LLM op 95) against scalar models of the stated rounding order and a double reference.
#include "inference/runtime/cpu/llm_op/layernorm_llm_cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/arm/llm_fp16/layer_norm_fp16.h"
#include "inference/runtime/cpu/arm/llm_fp32/layer_norm_fp32.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
using nolktest::randomFloats;
using nolktest::toHalves;
// Passed to create() to build the layer norm op under test.
constexpr int kLayerNorm = 95;

// Weights go to addWeight as raw byte strings, so gamma and beta vectors are copied byte for byte
// into a std::string of `size` bytes.
std::string bytesOf(const void* data, size_t size) { return std::string(static_cast<const char*>(data), size); }

// Widens fp16 bit patterns through halfToFloat, so the double reference sees exactly the values
// the fp16 leaf was given.
std::vector<double> toDoubles(const std::vector<uint16_t>& h) {
  std::vector<double> d(h.size());
  for (size_t i = 0; i < h.size(); ++i) d[i] = halfToFloat(h[i]);
  return d;
}

// The fp32 leaf's order: plain float mean, squared deviations summed in double and rounded to float per
// element, then beta + gamma * ((x - mean) / sqrt(var + eps)) in float.
std::vector<float> modelFp32(const std::vector<float>& x, const std::vector<float>& gamma,
                             const std::vector<float>& beta, float eps, int d2) {
  // x must hold whole rows of d2 values; the output keeps x's size and layout.
  std::vector<float> out(x.size());
  // Rows are consecutive runs of d2 values; with the 2x3x7 shape that is six rows of 7.
  for (size_t r = 0; r < x.size() / d2; ++r) {
    const float* row = &x[r * d2];
    float sum = 0.0f;
    for (int j = 0; j < d2; ++j) sum += row[j];
    // The mean is rounded once, from a sum that was itself rounded to float after each element.
    const float mean = sum / static_cast<float>(d2);
    float s = 0.0f;
    // Each deviation is formed in float before being widened, so rounding matches a kernel that
    // subtracts in float and accumulates wider.
    for (int j = 0; j < d2; ++j) s = static_cast<float>(double(s) + double(row[j] - mean) * double(row[j] - mean));
    // Epsilon is added to the float variance before the square root; with eps 0 and a row of equal
    // values this is sqrt(0), and the next division gives 0 / 0 = NaN.
    const float sd = std::sqrt(s / static_cast<float>(d2) + eps);
    // Dividing before multiplying by gamma is part of the order that the fp32 leaf must match bit
    // for bit.
    for (int j = 0; j < d2; ++j) out[r * d2 + j] = beta[j] + gamma[j] * ((row[j] - mean) / sd);
  }
  return out;
}

// One fp16 addition, modelled as a float sum of the two halves rounded back to fp16.
uint16_t addHalves(uint16_t a, uint16_t b) { return floatToHalf(halfToFloat(a) + halfToFloat(b)); }

// The fp16 leaf's order, each fp16 step rounded by conversion: eight fp16 lane sums (element j into lane
// j % 8), combined in float, mean rounded to fp16. Returns false when a lane sum is not finite (the
// kernel then sums the row in float, which this model does not follow).
bool modelFp16Row(const uint16_t* x, const uint16_t* gamma, const uint16_t* beta, int d2, uint16_t* out) {
  // Lanes start at zero, so when d2 < 8 the unused lanes add nothing to the total.
  uint16_t lane[8] = {};
  for (int j = 0; j < d2; ++j) lane[j % 8] = addHalves(lane[j % 8], x[j]);
  float l[8];
  for (int k = 0; k < 8; ++k) l[k] = halfToFloat(lane[k]);
  // A fixed pairing of the eight lanes; float addition is not associative, so this tree must
  // mirror the kernel's combine order for bit equality.
  const float total = (l[6] + l[7]) + ((l[4] + l[5]) + ((l[0] + l[1]) + (l[2] + l[3])));
  // One infinite lane makes the total infinite, and an infinite lane of each sign makes it NaN;
  // isfinite rejects both.
  if (!std::isfinite(total)) return false;
  // The mean is rounded to fp16 and widened again, so deviations below are taken from the fp16
  // mean, not the float total / d2.
  const float mean = halfToFloat(floatToHalf(total / static_cast<float>(d2)));
  float s = 0.0f;
  for (int j = 0; j < d2; ++j) {
    // The deviation is taken in float, so x[j] - mean is not rounded to fp16 here.
    const float e = halfToFloat(x[j]) - mean;
    s = static_cast<float>(double(s) + double(e) * double(e));
  }
  // Epsilon is fixed at 1e-5 here rather than taken from an argument, as EpsilonCases expects of
  // the fp16 leaf.
  const float sd = std::sqrt(s / static_cast<float>(d2) + 1e-5f);
  for (int j = 0; j < d2; ++j) {
    // The normalised value is rounded to fp16 before gamma scales it.
    const float z = halfToFloat(floatToHalf((halfToFloat(x[j]) - mean) / sd));
    // gamma times z is kept in float and added to beta before the one final rounding to fp16.
    const float scaled = halfToFloat(gamma[j]) * z;
    out[j] = floatToHalf(scaled + halfToFloat(beta[j]));
  }
  return true;
}

// Textbook two-pass mean and variance in double for element j; it recomputes the whole row per
// call, so a 4096-wide row costs about 4096 * 4096 * 2 additions.
double referenceValue(const double* row, const double* gamma, const double* beta, int d2, double eps, int j) {
  double mean = 0.0;
  for (int k = 0; k < d2; ++k) mean += row[k];
  mean /= d2;
  double var = 0.0;
  for (int k = 0; k < d2; ++k) var += (row[k] - mean) * (row[k] - mean);
  var /= d2;
  return beta[j] + gamma[j] * (row[j] - mean) / std::sqrt(var + eps);
}

struct Shape {
  int d0, d1, d2;
};
// Row lengths span one value, 7 (under eight lanes), 8, off-multiples 12, 33 and 100, and 4096; at
// d2 = 1 the deviation is 0, so every output is beta.
const Shape kShapes[] = {{1, 1, 1}, {2, 3, 7}, {1, 2, 8}, {2, 1, 12}, {1, 5, 33}, {3, 2, 100}, {1, 1, 4096}};

// A harness holding one layer norm over `shape`, gamma and beta as weights 0 and 1.
struct LayerNormRun {
  // Input and output share one shape; gamma and beta are one-dimensional of d2 values and carry
  // the leaf's data type.
  LayerNormRun(int data_type, const Shape& s, const std::string& gamma, const std::string& beta, int threads = 3)
      : h(data_type, threads) {
    in = h.addInput({s.d0, s.d1, s.d2});
    out = h.addOutput({s.d0, s.d1, s.d2});
    h.addWeight({s.d2}, data_type, gamma);
    h.addWeight({s.d2}, data_type, beta);
  }
  // Declared before `in` and `out`, so the harness exists when the constructor body adds the maps.
  nolktest::LLMOpHarness h;
  nolkllm::FeatureMap* in;
  nolkllm::FeatureMap* out;
};

TEST(LayerNormFP32, MatchesTheScalarModelAndTheDoubleReference) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.d0 << "x" << s.d1 << "x" << s.d2);
    const size_t n = static_cast<size_t>(s.d0) * s.d1 * s.d2;
    // Rows centred away from zero, so the mean matters.
    const std::vector<float> x = randomFloats(n, -1.0f, 5.0f, s.d2);
    // Seeds derive from d2, so each shape gets its own fixed data and gamma, beta and x differ
    // from one another.
    const std::vector<float> gamma = randomFloats(s.d2, 0.5f, 1.5f, s.d2 + 1);
    const std::vector<float> beta = randomFloats(s.d2, -1.0f, 1.0f, s.d2 + 2);
    LayerNormRun run(1, s, bytesOf(gamma.data(), 4 * gamma.size()), bytesOf(beta.data(), 4 * beta.size()));
    // The fp32 leaf reads epsilon from this attribute; EpsilonCases and the in-place test show
    // that it is 0 when left unset.
    run.h.layer().attrs["epsilon"].set_float_value(1e-5f);
    run.h.setInput(run.in, x);
    ASSERT_NE(run.h.create(kLayerNorm), nullptr);
    ASSERT_EQ(run.h.run(), 0);
    EXPECT_EQ(run.out->dims_, (std::vector<int>{s.d0, s.d1, s.d2}));
    const std::vector<float> got = run.h.read<float>(run.out);
    const std::vector<float> model = modelFp32(x, gamma, beta, 1e-5f, s.d2);
    const std::vector<double> xd(x.begin(), x.end()), gd(gamma.begin(), gamma.end()), bd(beta.begin(), beta.end());
    for (size_t i = 0; i < n; ++i) {
      // Bit equality with the float model pins the rounding order; the double check below bounds
      // how far that order may drift.
      ASSERT_EQ(got[i], model[i]) << "element " << i;
      const double ref =
          referenceValue(&xd[i - i % s.d2], gd.data(), bd.data(), s.d2, 1e-5, static_cast<int>(i % s.d2));
      // Relative tolerance of 1e-5 with a floor of 1e-5 absolute for outputs near zero.
      ASSERT_NEAR(got[i], ref, 1e-5 * (std::fabs(ref) + 1.0)) << "element " << i;
    }
  }
}

TEST(LayerNormFP16, MatchesTheScalarModelAndTheDoubleReference) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.d0 << "x" << s.d1 << "x" << s.d2);
    const size_t n = static_cast<size_t>(s.d0) * s.d1 * s.d2;
    const std::vector<uint16_t> x = toHalves(randomFloats(n, -1.0f, 3.0f, s.d2));
    const std::vector<uint16_t> gamma = toHalves(randomFloats(s.d2, 0.5f, 1.5f, s.d2 + 1));
    const std::vector<uint16_t> beta = toHalves(randomFloats(s.d2, -1.0f, 1.0f, s.d2 + 2));
    LayerNormRun run(2, s, bytesOf(gamma.data(), 2 * gamma.size()), bytesOf(beta.data(), 2 * beta.size()));
    run.h.setInput(run.in, x);
    ASSERT_NE(run.h.create(kLayerNorm), nullptr);
    ASSERT_EQ(run.h.run(), 0);
    const std::vector<uint16_t> got = run.h.read<uint16_t>(run.out);
    std::vector<uint16_t> model(n);
    for (size_t r = 0; r < n / s.d2; ++r) {
      // These rows always stay finite: |x| <= 3 gives at most 512 * 3 = 1536 per lane for d2 =
      // 4096, far below 65504.
      ASSERT_TRUE(modelFp16Row(&x[r * s.d2], gamma.data(), beta.data(), s.d2, &model[r * s.d2]));
    }
    const std::vector<double> xd = toDoubles(x), gd = toDoubles(gamma), bd = toDoubles(beta);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], model[i]) << "element " << i;
      // The fp16 lane sums and the fp16 mean cost a few units of the last fp16 place.
      const double ref =
          referenceValue(&xd[i - i % s.d2], gd.data(), bd.data(), s.d2, 1e-5, static_cast<int>(i % s.d2));
      // Tolerance of 1e-2 relative, with a 1e-2 absolute floor.
      ASSERT_NEAR(halfToFloat(got[i]), ref, 1e-2 * (std::fabs(ref) + 1.0)) << "element " << i;
    }
  }
}

TEST(LayerNormFP16, AnOverflowingRowIsNormalisedInsteadOfSpoiled) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  // Row 0: 4096 values 200..203, 512 per lane, so every fp16 lane sum passes 65504; the row's mean is
  // 201.5 and its variance 1.25. Row 1 stays finite and follows the fp16 model.
  const int d2 = 4096;
  std::vector<uint16_t> x(2 * d2);
  // Lane k receives 512 copies of 200 + k % 4, so its sum reaches at least 512 * 200 = 102400.
  for (int j = 0; j < d2; ++j) x[j] = floatToHalf(200.0f + static_cast<float>(j % 4));
  const std::vector<uint16_t> small = toHalves(randomFloats(d2, -1.0f, 1.0f, 7));
  std::copy(small.begin(), small.end(), x.begin() + d2);
  const std::vector<uint16_t> gamma(d2, floatToHalf(0.5f));
  const std::vector<uint16_t> beta(d2, floatToHalf(0.25f));
  // d2 is a constant expression, so this is a fixed stack array of 4096 halves.
  uint16_t unused[d2];
  // Confirms that the model overflows, so the kernel's float fallback is what row 0 exercises.
  ASSERT_FALSE(modelFp16Row(x.data(), gamma.data(), beta.data(), d2, unused));  // the fixture overflows
  LayerNormRun run(2, {1, 2, d2}, bytesOf(gamma.data(), 2 * d2), bytesOf(beta.data(), 2 * d2));
  run.h.setInput(run.in, x);
  ASSERT_NE(run.h.create(kLayerNorm), nullptr);
  ASSERT_EQ(run.h.run(), 0);
  const std::vector<uint16_t> got = run.h.read<uint16_t>(run.out);
  for (int j = 0; j < d2; ++j) {
    // For j % 4 = 0: 0.25 + 0.5 * (-1.5 / sqrt(1.25)) is about -0.4208; 2e-3 leaves room for fp16
    // rounding of the output.
    const double expected = 0.25 + 0.5 * (200.0 + j % 4 - 201.5) / std::sqrt(1.25 + 1e-5);
    ASSERT_NEAR(halfToFloat(got[j]), expected, 2e-3) << j;
  }
  std::vector<uint16_t> model(d2);
  ASSERT_TRUE(modelFp16Row(&x[d2], gamma.data(), beta.data(), d2, model.data()));
  // Row 1 must still match the fp16 model bit for bit, so the fallback taken for row 0 leaves the
  // next row alone.
  EXPECT_TRUE(std::equal(model.begin(), model.end(), got.begin() + d2));
}

TEST(LayerNorm, EpsilonCases) {
  const std::vector<float> beta = {0.25f, -1.0f, 3.0f, 0.0f, 7.5f};
  {
    // Without "epsilon" the fp32 leaf divides 0 by 0 for a row of equal values.
    const std::vector<float> gamma(5, 1.0f);
    // A constant row of 1.5 has variance 0, and with epsilon unset nothing is added before the
    // square root.
    LayerNormRun run(1, {1, 1, 5}, bytesOf(gamma.data(), 20), bytesOf(beta.data(), 20));
    run.h.setInput(run.in, std::vector<float>(5, 1.5f));
    ASSERT_NE(run.h.create(kLayerNorm), nullptr);
    ASSERT_EQ(run.h.run(), 0);
    // Every element is NaN whatever its beta, since the 0 / 0 comes before the affine step.
    for (float v : run.h.read<float>(run.out)) EXPECT_TRUE(std::isnan(v));
  }
  if (nolkllm::cpuHasFp16Arith()) {
    // The fp16 leaf always adds 1e-5 (and ignores the attribute): the same row gives beta.
    const std::vector<uint16_t> gamma(5, floatToHalf(1.0f)), beta16 = toHalves(beta);
    LayerNormRun run(2, {1, 1, 5}, bytesOf(gamma.data(), 10), bytesOf(beta16.data(), 10));
    run.h.layer().attrs["epsilon"].set_float_value(100.0f);
    run.h.setInput(run.in, std::vector<uint16_t>(5, floatToHalf(1.5f)));
    ASSERT_NE(run.h.create(kLayerNorm), nullptr);
    ASSERT_EQ(run.h.run(), 0);
    // Each deviation is 0, so z is 0 / sqrt(1e-5) = 0 and every output is gamma * 0 + beta, which
    // is exactly beta.
    EXPECT_EQ(run.h.read<uint16_t>(run.out), beta16);
  }
  {
    // gamma 1, beta 0, epsilon 0: [1, 2, 3, 4] -> (x - 2.5) / sqrt(1.25).
    const std::vector<float> gamma(4, 1.0f), zero(4, 0.0f);
    LayerNormRun run(1, {1, 1, 4}, bytesOf(gamma.data(), 16), bytesOf(zero.data(), 16));
    run.h.setInput(run.in, std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
    ASSERT_NE(run.h.create(kLayerNorm), nullptr);
    ASSERT_EQ(run.h.run(), 0);
    const std::vector<float> got = run.h.read<float>(run.out);
    for (int j = 0; j < 4; ++j) {
      // Deviations, the sum 5 and the variance 5 / 4 = 1.25 are all exact in float, so the float
      // formula must equal the output bit for bit.
      EXPECT_EQ(got[j], (static_cast<float>(j + 1) - 2.5f) / std::sqrt(1.25f)) << j;
      EXPECT_NEAR(got[j], (j + 1 - 2.5) / std::sqrt(1.25), 1e-6) << j;
    }
  }
}

TEST(LayerNorm, InPlaceOutputMatchesASeparateOne) {
  const Shape s = {2, 3, 13};
  const std::vector<float> x = randomFloats(78, -2.0f, 2.0f, 3);
  const std::vector<float> gamma = randomFloats(13, 0.5f, 1.5f, 4), beta = randomFloats(13, -1.0f, 1.0f, 5);
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({s.d0, s.d1, s.d2});
  // The output shares the input's block, so the kernel overwrites values it has read; the result
  // must still match a separate output.
  nolkllm::FeatureMap* out = h.addOutputInBlockOf(in, {s.d0, s.d1, s.d2});
  h.addWeight({13}, 1, bytesOf(gamma.data(), 52));
  h.addWeight({13}, 1, bytesOf(beta.data(), 52));
  h.setInput(in, x);
  ASSERT_NE(h.create(kLayerNorm), nullptr);
  ASSERT_EQ(h.run(), 0);
  // Epsilon 0 because the attribute is never set in this test.
  EXPECT_EQ(h.read<float>(out), modelFp32(x, gamma, beta, 0.0f, 13));
}

TEST(LayerNorm, DebugTraces) {
  for (int data_type : {1, 2}) {
    if (data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    SCOPED_TRACE(data_type);
    const std::string leaf = data_type == 1 ? "fp32" : "fp16";
    // Sets log level 1 for this scope, under which the priority-3 lines checked below are emitted.
    nolktest::NolkLogLevel level(1);
    const int size = data_type == 1 ? 4 : 2;
    LayerNormRun run(data_type, {1, 2, 4}, std::string(4 * size, '\0'), std::string(4 * size, '\0'));
    ASSERT_NE(run.h.create(kLayerNorm), nullptr);
    // resize runs before the capture starts, so only forward's lines are collected.
    ASSERT_EQ(run.h.resize(), 0);
    nolktest::LogCapture log;
    ASSERT_EQ(run.h.forward(), 0);
    std::vector<std::string> debug;
    for (const auto& line : log.lines()) {
      if (line.priority == 3) debug.push_back(line.text);
    }
    const std::string upper = data_type == 1 ? "FP32" : "FP16";
    // The exact four debug lines in order; only the first ends in a newline.
    EXPECT_EQ(debug, (std::vector<std::string>{"LayerNormLLMCPU" + upper + "::forward\n", "entering layer_norm_" + leaf,
                                               "input shape: [1, 2, 4]", "layer_norm_" + leaf + " finished"}));
  }
}

TEST(LayerNorm, RankAndWeightChecks) {
  const std::string eight(32, '\0');
  {
    // A two-dimensional input fails resize without a message.
    nolktest::LLMOpHarness h(1);
    // A rank-2 input is rejected by resize with -2, and no log line is written.
    h.addInput({4, 8});
    h.addOutput({4, 8});
    h.addWeight({8}, 1, eight);
    h.addWeight({8}, 1, eight);
    ASSERT_NE(h.create(kLayerNorm), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  {
    // The forward checks both ranks again.
    LayerNormRun run(1, {1, 4, 8}, eight, eight);
    ASSERT_NE(run.h.create(kLayerNorm), nullptr);
    ASSERT_EQ(run.h.resize(), 0);
    // After a successful resize the input is cut to rank 2, so only forward's own check can refuse
    // it; the message gives bottom rank 2 and top rank 3.
    run.in->dims_ = {4, 8};
    nolktest::LogCapture log;
    EXPECT_EQ(run.h.forward(), -2);
    EXPECT_TRUE(log.contains("Func: forward() --- dimSize of bottom or top is 2, 3, instead of 3.")) << log.dump();
  }
  {
    // A shift shorter than the rows would be read past its end.
    nolktest::LLMOpHarness h(1);
    h.addInput({1, 4, 16});
    h.addOutput({1, 4, 16});
    h.addWeight({16}, 1, std::string(64, '\0'));
    // Gamma holds 16 values but beta only 8, for rows of 16.
    h.addWeight({8}, 1, eight);
    ASSERT_NE(h.create(kLayerNorm), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.contains("gamma and beta hold 16 and 8 values for rows of 16.")) << log.dump();
  }
  {
    // Op index i takes weights 2i and 2i + 1; op index 1 of three weights has no beta.
    nolktest::LLMOpHarness h(1);
    h.addInput({1, 1, 8});
    h.addOutput({1, 1, 8});
    for (int w = 0; w < 3; ++w) h.addWeight({8}, 1, eight);
    // Index 1 asks for weights 2 and 3; only three weights exist, so create returns an op whose
    // valid() is false.
    h.layer().llm_op_index = 1;
    nolkllm::Operator* op = h.create(kLayerNorm);
    ASSERT_NE(op, nullptr);
    EXPECT_FALSE(op->valid());
  }
}

TEST(LayerNorm, OpIndexPicksItsGammaAndBeta) {
  // Weights of repetition i: gamma = i + 1, beta = -i. A row [0, 2] normalises to [-1, 1].
  for (int index = 0; index < 3; ++index) {
    // Two threads with rows of 2 values.
    nolktest::LLMOpHarness h(1, 2);
    nolkllm::FeatureMap* in = h.addInput({1, 1, 2});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 2});
    for (int i = 0; i < 3; ++i) {
      const std::vector<float> gamma(2, static_cast<float>(i + 1)), beta(2, static_cast<float>(-i));
      h.addWeight({2}, 1, bytesOf(gamma.data(), 8));
      h.addWeight({2}, 1, bytesOf(beta.data(), 8));
    }
    h.layer().llm_op_index = index;
    h.setInput<float>(in, {0.0f, 2.0f});
    ASSERT_NE(h.create(kLayerNorm), nullptr);
    ASSERT_EQ(h.run(), 0);
    // Row [0, 2] has mean 1 and variance 1, so with epsilon 0 z is [-1, 1]; index 2 gives 3 * [-1,
    // 1] - 2 = [-5, 1].
    EXPECT_EQ(h.read<float>(out),
              (std::vector<float>{static_cast<float>(-index - (index + 1)), static_cast<float>(-index + (index + 1))}));
  }
}

TEST(LayerNormCreator, PicksTheLeafOfTheDataTypeOrRefusesIt) {
  for (int data_type : {1, 2, 3, 6}) {
    SCOPED_TRACE(data_type);
    // 32 zero bytes give 8 values for fp32 and 16 for fp16, both enough for rows of 8.
    LayerNormRun run(data_type, {1, 2, 8}, std::string(32, '\0'), std::string(32, '\0'));
    nolktest::LogCapture log;
    nolkllm::Operator* op = run.h.create(kLayerNorm);
    if (data_type == 1) {
      EXPECT_NE(dynamic_cast<nolkllm::LayerNormLLMCPUFP32*>(op), nullptr);
    } else if (data_type == 2 && nolkllm::cpuHasFp16Arith()) {
      EXPECT_NE(dynamic_cast<nolkllm::LayerNormLLMCPUFP16*>(op), nullptr);
    } else if (data_type == 2) {
      EXPECT_EQ(op, nullptr);
      EXPECT_TRUE(log.contains("LayerNormCPUCreator: this CPU has no half-precision arithmetic.")) << log.dump();
    } else {
      EXPECT_EQ(op, nullptr);
      // A refused type writes exactly one line, at priority 6, naming the file and create().
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].priority, 6);
      EXPECT_EQ(log.lines()[0].text,
                "File: inference/runtime/cpu/llm_op/layernorm_llm_cpu.cpp, Func: create() --- "
                "LayerNormCPUCreator do not support " +
                    std::to_string(data_type) + " type yet.");
    }
  }
}

// Copies of `values` starting `skew` bytes past an aligned address, as weights read in place can be.
template <class T>
struct Skewed {
  // 16 bytes of slack, so `skew` may be at most 16 bytes.
  Skewed(const std::vector<T>& values, size_t skew) : bytes(values.size() * sizeof(T) + 16) {
    std::memcpy(bytes.data() + skew, values.data(), values.size() * sizeof(T));
    // data points `skew` bytes into the buffer, so an odd or non-multiple-of-4 skew leaves the
    // values misaligned for their type.
    data = reinterpret_cast<const T*>(bytes.data() + skew);
  }
  std::vector<unsigned char> bytes;
  const T* data;
};

TEST(LayerNormKernels, UnalignedWeightsGiveTheSameRows) {
  // Rows of 7: a vector block and a scalar tail both read gamma and beta.
  const int d2 = 7;
  {
    const std::vector<float> x = randomFloats(2 * d2, -1.0f, 1.0f, 11);
    const std::vector<float> gamma = randomFloats(d2, 0.5f, 1.5f, 12), beta = randomFloats(d2, -1.0f, 1.0f, 13);
    // Offsets 2 and 6 are not multiples of 4, so neither float array is 4-byte aligned.
    const Skewed<float> g(gamma, 2), b(beta, 6);
    std::vector<float> out(2 * d2);
    // The fp32 kernel is called directly over x's two rows of 7, bypassing the op and the harness.
    nolkllm::layer_norm_fp32(x.data(), out.data(), g.data, b.data, 1e-5f, 1, 2, d2, 2);
    EXPECT_EQ(out, modelFp32(x, gamma, beta, 1e-5f, d2));
  }
  if (nolkllm::cpuHasFp16Arith()) {
    const std::vector<uint16_t> x = toHalves(randomFloats(d2, -1.0f, 1.0f, 14));
    const std::vector<uint16_t> gamma = toHalves(randomFloats(d2, 0.5f, 1.5f, 15));
    const std::vector<uint16_t> beta = toHalves(randomFloats(d2, -1.0f, 1.0f, 16));
    // Odd offsets leave the halves off their 2-byte alignment.
    const Skewed<uint16_t> g(gamma, 1), b(beta, 3);
    std::vector<uint16_t> out(d2), model(d2);
    nolkllm::layer_norm_fp16(reinterpret_cast<const __fp16*>(x.data()), reinterpret_cast<__fp16*>(out.data()),
                             reinterpret_cast<const __fp16*>(g.data), reinterpret_cast<const __fp16*>(b.data), 1, 1, d2,
                             1);
    // Values in [-1, 1] keep every lane finite, so the model applies to this row.
    ASSERT_TRUE(modelFp16Row(x.data(), gamma.data(), beta.data(), d2, model.data()));
    EXPECT_EQ(out, model);
  }
}

}  // namespace
