// ALiBi (LLM op 118) against a scalar model of the stated rounding order and double slopes.
#include "inference/runtime/cpu/llm_op/alibi_llm_cpu.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
using nolktest::randomFloats;
using nolktest::toHalves;
// The operator id passed to the harness's create throughout.
constexpr int kALiBi = 118;

// The slopes of the usual ALiBi definition, in double: for the largest power of two n <= heads,
// 2^(-8(h+1)/n) for the first n heads and 2^(-4(2(h-n)+1)/n) for the rest.
std::vector<double> referenceSlopes(int heads) {
  // n ends as the largest power of two not above heads. For 12 heads n = 8, so heads 0..7 get 2^-1
  // to 2^-8 and heads 8..11 get 2^-0.5, 2^-1.5, 2^-2.5 and 2^-3.5.
  int n = 1;
  while (2 * n <= heads) n *= 2;
  std::vector<double> slopes(heads);
  for (int h = 0; h < heads; ++h)
    slopes[h] = h < n ? std::exp2(-8.0 * (h + 1) / n) : std::exp2(-4.0 * (2 * (h - n) + 1) / n);
  return slopes;
}

// Input and output are shaped {heads, rows, columns}; the bias depends on the head and the column
// only, never on the row.
struct SlopeShape {
  int heads, rows, columns;
};
// Odd head counts, columns around the eight-wide blocks.
const SlopeShape kSlopeShapes[] = {{1, 1, 1}, {3, 2, 7}, {8, 3, 8}, {12, 2, 19}, {5, 4, 33}, {2, 1, 100}};

// Each element must be its input plus its head's double slope times its column, within a relative
// 1e-6. Column 0 gets no bias and must come back unchanged.
TEST(ALiBiFP32, AddsEachHeadsSlopeTimesTheKeyColumn) {
  for (const SlopeShape& s : kSlopeShapes) {
    SCOPED_TRACE(testing::Message() << s.heads << "x" << s.rows << "x" << s.columns);
    const size_t n = static_cast<size_t>(s.heads) * s.rows * s.columns;
    const std::vector<float> x = randomFloats(n, s.columns);
    nolktest::LLMOpHarness h(1, 3);
    nolkllm::FeatureMap* in = h.addInput({s.heads, s.rows, s.columns});
    nolkllm::FeatureMap* out = h.addOutput({s.heads, s.rows, s.columns});
    h.setInput(in, x);
    ASSERT_NE(h.create(kALiBi), nullptr);
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(out->dims_, (std::vector<int>{s.heads, s.rows, s.columns}));
    EXPECT_EQ(out->count_, static_cast<int>(n));
    const std::vector<float> got = h.read<float>(out);
    const std::vector<double> slopes = referenceSlopes(s.heads);
    for (size_t i = 0; i < n; ++i) {
      const int c = static_cast<int>(i % s.columns);
      // Rows of one head are contiguous, so the head is the flat index divided by rows times
      // columns: in the 3x2x7 case, element 20 is head 1, column 6.
      const int head = static_cast<int>(i / (static_cast<size_t>(s.rows) * s.columns));
      const double ref = double(x[i]) + slopes[head] * c;
      ASSERT_NEAR(got[i], ref, 1e-6 * (std::fabs(ref) + 1.0)) << "element " << i;
      if (c == 0) {
        ASSERT_EQ(got[i], x[i]) << "element " << i;
      }
    }
  }
}

// Each element gets two checks. It must match, bit for bit, a scalar model of the fp16 rounding
// steps, and it must lie within a relative 4e-3 of the double reference, which ties the model to
// the usual slopes.
TEST(ALiBiFP16, MatchesTheScalarModelAndTheDoubleSlopes) {
  for (const SlopeShape& s : kSlopeShapes) {
    SCOPED_TRACE(testing::Message() << s.heads << "x" << s.rows << "x" << s.columns);
    const size_t n = static_cast<size_t>(s.heads) * s.rows * s.columns;
    const std::vector<uint16_t> x = toHalves(randomFloats(n, s.columns));
    nolktest::LLMOpHarness h(2, 3);
    nolkllm::FeatureMap* in = h.addInput({s.heads, s.rows, s.columns});
    nolkllm::FeatureMap* out = h.addOutput({s.heads, s.rows, s.columns});
    h.setInput(in, x);
    ASSERT_NE(h.create(kALiBi), nullptr);
    ASSERT_EQ(h.run(), 0);
    const std::vector<uint16_t> got = h.read<uint16_t>(out);
    // The model: m0 and m1 rounded to fp16, each head's power taken in float and rounded to fp16, then one
    // rounding of slope * c + x.
    int p = 1;
    while (2 * p <= s.heads) p *= 2;
    // (2^(-8/p))^(head+1) equals the reference 2^(-8(head+1)/p), and likewise for m1, so the model
    // differs from the double slopes only in where it rounds.
    const float m0 = halfToFloat(floatToHalf(std::pow(2.0f, -8.0f / p)));
    const float m1 = halfToFloat(floatToHalf(std::pow(2.0f, -4.0f / p)));
    const std::vector<double> slopes = referenceSlopes(s.heads);
    for (size_t i = 0; i < n; ++i) {
      const int c = static_cast<int>(i % s.columns);
      const int head = static_cast<int>(i / (static_cast<size_t>(s.rows) * s.columns));
      const float power =
          head < p ? std::pow(m0, static_cast<float>(head + 1)) : std::pow(m1, static_cast<float>(2 * (head - p) + 1));
      const float slope = halfToFloat(floatToHalf(power));
      const float biased = slope * static_cast<float>(c);
      // The slope times the column is taken in float, added to the widened input and rounded to
      // fp16 once; the stored uint16 must match that pattern exactly.
      ASSERT_EQ(got[i], floatToHalf(biased + halfToFloat(x[i]))) << "element " << i;
      const double ref = halfToFloat(x[i]) + slopes[head] * c;
      ASSERT_NEAR(halfToFloat(got[i]), ref, 4e-3 * (std::fabs(ref) + 1.0)) << "element " << i;
    }
  }
}

// One score row of zeros per head and columns 0..1: output column 1 is the head's slope.
std::vector<float> slopesOf(int heads, int data_type) {
  // With zero scores, output column 1 is 0 + slope * 1, so it gives each head's slope directly.
  // EXPECT is used rather than ASSERT because the helper returns a value.
  nolktest::LLMOpHarness h(data_type);
  nolkllm::FeatureMap* in = h.addInput({heads, 1, 2});
  nolkllm::FeatureMap* out = h.addOutput({heads, 1, 2});
  if (data_type == 1) h.setInput(in, std::vector<float>(2 * heads, 0.0f));
  if (data_type == 2) h.setInput(in, std::vector<uint16_t>(2 * heads, 0));
  EXPECT_NE(h.create(kALiBi), nullptr);
  EXPECT_EQ(h.run(), 0);
  std::vector<float> slopes(heads);
  for (int head = 0; head < heads; ++head) {
    slopes[head] = data_type == 1 ? h.read<float>(out)[2 * head + 1] : halfToFloat(h.read<uint16_t>(out)[2 * head + 1]);
  }
  return slopes;
}

TEST(ALiBi, SlopesOfEightAndTwelveHeads) {
  // m1 = 2^-0.5. Twelve heads have n = 8, so their last four slopes are the odd powers 1, 3, 5 and
  // 7 of m1. Eight heads share the first eight power-of-two slopes.
  const double m1 = std::sqrt(0.5);
  const std::vector<double> twelve = {1 / 2.0,   1 / 4.0,   1 / 8.0, 1 / 16.0,        1 / 32.0,        1 / 64.0,
                                      1 / 128.0, 1 / 256.0, m1,      std::pow(m1, 3), std::pow(m1, 5), std::pow(m1, 7)};
  for (int data_type : {1, 2}) {
    SCOPED_TRACE(data_type);
    // Powers of two are exact in both precisions; the m1 powers within a rounding of the type.
    const double tolerance = data_type == 1 ? 1e-6 : 1e-3;
    const std::vector<float> eight = slopesOf(8, data_type);
    for (int head = 0; head < 8; ++head) EXPECT_EQ(eight[head], twelve[head]) << head;
    const std::vector<float> got = slopesOf(12, data_type);
    for (int head = 0; head < 12; ++head) EXPECT_NEAR(got[head], twelve[head], tolerance * twelve[head]) << head;
  }
}

// The output shares the input's block, so the bias is added over the scores in place. Each head
// spans 18 elements, so with all ones element 20 is head 1, column 2, and must read 1 + 2 * 2^-8 =
// 1.0078125.
TEST(ALiBi, BiasIsAddedInPlace) {
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({2, 2, 9});
  nolkllm::FeatureMap* out = h.addOutputInBlockOf(in, {2, 2, 9});
  h.setInput(in, std::vector<float>(36, 1.0f));
  ASSERT_NE(h.create(kALiBi), nullptr);
  ASSERT_EQ(h.run(), 0);
  const std::vector<float> got = h.read<float>(out);
  // Two heads: n = 2, slopes 2^-4 and 2^-8; both query rows get the same bias.
  for (int i = 0; i < 36; ++i) {
    const int c = i % 9;
    EXPECT_EQ(got[i], 1.0f + (i < 18 ? 0.0625f : 0.00390625f) * c) << i;
  }
}

TEST(ALiBi, RankChecks) {
  {
    // A rank-4 input makes the operator invalid, so the sub-graph build refuses it.
    nolktest::LLMOpHarness h(1);
    h.addInput({1, 2, 3, 4});
    h.addOutput({1, 2, 3, 4});
    nolktest::LogCapture log;
    nolkllm::Operator* op = h.create(kALiBi);
    ASSERT_NE(op, nullptr);
    EXPECT_FALSE(op->valid());
    EXPECT_TRUE(log.contains("Func: ALiBiLLMCPU() --- bottom.dimSize(4) or top.dimSize(4) is not 3")) << log.dump();
  }
  {
    // The scores' shape is read again at each forward; no head is refused.
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({2, 2, 4});
    h.addOutput({2, 2, 4});
    ASSERT_NE(h.create(kALiBi), nullptr);
    // Resize succeeds on the valid shape first; the dims are then changed under the operator, so
    // only forward's own checks can catch them.
    ASSERT_EQ(h.resize(), 0);
    in->dims_ = {0, 2, 4};
    nolktest::LogCapture log;
    EXPECT_EQ(h.forward(), -2);
    EXPECT_TRUE(log.contains("Func: forward() --- head count 0 is less than 1")) << log.dump();
    // The input is rank 2 while the output is still rank 3. Forward names both ranks, and a later
    // resize also rejects the input rank.
    in->dims_ = {2, 8};
    EXPECT_EQ(h.forward(), -2);
    EXPECT_TRUE(log.contains("Func: forward() --- bottom.dimSize(2) or top.dimSize(3) is not 3")) << log.dump();
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.contains("Func: resize() --- bottom.dimSize(2) is not 3")) << log.dump();
  }
}

// At log level 1, each leaf's forward writes exactly three priority-3 lines: its name, the slope
// parameters and its cost time.
TEST(ALiBi, DebugTraces) {
  for (int data_type : {1, 2}) {
    SCOPED_TRACE(data_type);
    const std::string leaf = data_type == 1 ? "ALiBiLLMCPUFP32" : "ALiBiLLMCPUFP16";
    nolktest::NolkLogLevel level(1);
    nolktest::LLMOpHarness h(data_type);
    h.addInput({12, 1, 4});
    h.addOutput({12, 1, 4});
    ASSERT_NE(h.create(kALiBi), nullptr);
    ASSERT_EQ(h.resize(), 0);
    nolktest::LogCapture log;
    ASSERT_EQ(h.forward(), 0);
    std::vector<std::string> debug;
    for (const auto& line : log.lines()) {
      if (line.priority == 3) debug.push_back(line.text);
    }
    ASSERT_EQ(debug.size(), 3u) << log.dump();
    // For 12 heads the printed floor value is 8, and m0 = 2^(-8/8) = 0.5 is exact in both types.
    EXPECT_EQ(debug[0], leaf + "::forward\n");
    // m1 = 2^-0.5 is 0.707107 in float and 0.707031 rounded to fp16.
    EXPECT_EQ(debug[1], data_type == 1 ? "n_heads_log2_floor: 8, m0: 0.500000, m1: 0.707107"
                                       : "n_heads_log2_floor: 8, m0: 0.500000, m1: 0.707031");
    // rfind at position 0 is a starts-with test; the measured time varies, so only the prefix and
    // the microsecond suffix are compared.
    EXPECT_EQ(debug[2].rfind(leaf + " cost time : ", 0), 0u) << debug[2];
    EXPECT_EQ(debug[2].substr(debug[2].size() - 4), " us\n");
  }
}

// Types 1 and 2 must yield the fp32 and fp16 leaves, checked by dynamic_cast. Any other type, here
// 3 and 6, gives a null operator and exactly one priority-6 line naming the type.
TEST(ALiBiCreator, PicksTheLeafOfTheDataTypeOrRefusesIt) {
  for (int data_type : {1, 2, 3, 6}) {
    SCOPED_TRACE(data_type);
    nolktest::LLMOpHarness h(data_type);
    h.addInput({2, 2, 8});
    h.addOutput({2, 2, 8});
    nolktest::LogCapture log;
    nolkllm::Operator* op = h.create(kALiBi);
    if (data_type == 1) {
      EXPECT_NE(dynamic_cast<nolkllm::ALiBiLLMCPUFP32*>(op), nullptr);
    } else if (data_type == 2) {
      // Half-precision storage only: no core is refused.
      EXPECT_NE(dynamic_cast<nolkllm::ALiBiLLMCPUFP16*>(op), nullptr);
    } else {
      EXPECT_EQ(op, nullptr);
      ASSERT_EQ(log.lines().size(), 1u) << log.dump();
      EXPECT_EQ(log.lines()[0].priority, 6);
      EXPECT_EQ(log.lines()[0].text,
                "File: inference/runtime/cpu/llm_op/alibi_llm_cpu.cpp, Func: create() --- "
                "ALiBiLLMCPUCreator do not support " +
                    std::to_string(data_type) + " type yet.");
    }
  }
}

}  // namespace
