// Softmax (LLM op 11): row geometry by rank, the exp table lookup (a poisoned table proves the lookup
// and gives bit-exact models), fp16 sum saturation and the missing-table error.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/utils/cpu_features.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
using nolktest::randomFloats;
constexpr int kSoftmax = 11;

// A table that is not exp: entry b is 1 + (b % 13) / 4, so only a lookup by the fp16 bit pattern of the
// shifted value reproduces the models below.
const std::vector<uint16_t>& poisonedTable() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (int b = 0; b < 65536; ++b) t[b] = floatToHalf(1.0f + static_cast<float>(b % 13) / 4.0f);
    return t;
  }();
  return table;
}

// The fp32 leaf's row: max from -FLT_MAX, table[bits(fp16(x - m))] summed in fp32, times 1 / sum.
void modelRowFp32(const float* x, int n, const uint16_t* table, float* y) {
  float m = -FLT_MAX;
  for (int k = 0; k < n; ++k) m = std::fmax(m, x[k]);
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    y[k] = halfToFloat(table[floatToHalf(x[k] - m)]);
    sum += y[k];
  }
  const float inv = 1.0f / sum;
  for (int k = 0; k < n; ++k) y[k] *= inv;
}

// The fp16 leaf's row, every step rounded to fp16.
void modelRowFp16(const uint16_t* x, int n, const uint16_t* table, uint16_t* y) {
  float m = -INFINITY;
  for (int k = 0; k < n; ++k) m = std::fmax(m, halfToFloat(x[k]));
  uint16_t sum = 0;
  for (int k = 0; k < n; ++k) {
    y[k] = table[floatToHalf(halfToFloat(x[k]) - m)];
    sum = floatToHalf(halfToFloat(sum) + halfToFloat(y[k]));
  }
  const float inv = halfToFloat(floatToHalf(1.0f / halfToFloat(sum)));
  for (int k = 0; k < n; ++k) y[k] = floatToHalf(halfToFloat(y[k]) * inv);
}

struct Case {
  std::vector<int> shape;
  int rows, length;  // the normalised part; the rest of the block stays untouched
};
// Rank 4 (with a negative first dimension read as its absolute value), rank 3 (the [H, S, L] scores),
// and a rank-2 map that is one row of one value.
const Case kCases[] = {
    {{1, 2, 3, 5}, 6, 5}, {{-2, 1, 2, 7}, 4, 7}, {{1, 1, 1, 3}, 1, 3}, {{3, 4, 9}, 12, 9},
    {{2, 3, 33}, 6, 33},  {{1, 1, 64}, 1, 64},   {{3, 5}, 1, 1},
};

TEST(SoftmaxFP32, EveryRowIsTheTableLookupModel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "rank " << c.shape.size() << ", " << c.rows << " rows of " << c.length);
    const size_t total = static_cast<size_t>(c.rows) * c.length;
    std::vector<float> x = randomFloats(total + 8, -6.0f, 6.0f, c.length);
    if (c.length > 4) {
      x[0] = -INFINITY;                   // a masked score: table[bits(-inf)]
      x[c.length - 1] = 1e30f;           // the others fall below the fp16 range: table[bits(-inf)]
    }
    nolktest::LLMOpHarness h(1, 3);
    nolkllm::FeatureMap* in = h.addInput(c.shape);
    nolkllm::FeatureMap* out = h.addOutput(c.shape);
    h.layer().attrs["axis"].set_int_value(1);  // stored only
    x.resize(in->count_);
    h.setInput(in, x);
    h.runtime().table_exp_f16_ = poisonedTable().data();
    ASSERT_NE(h.create(kSoftmax), nullptr);
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(out->dims_, c.shape);
    const std::vector<float> got = h.read<float>(out);
    std::vector<float> model(c.length);
    for (int r = 0; r < c.rows; ++r) {
      modelRowFp32(&x[r * c.length], c.length, poisonedTable().data(), model.data());
      for (int k = 0; k < c.length; ++k) ASSERT_EQ(got[r * c.length + k], model[k]) << "row " << r << " col " << k;
    }
    uint32_t untouched;
    std::memset(&untouched, nolktest::LLMOpHarness::kOutputFill, 4);
    for (size_t i = total; i < got.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &got[i], 4);
      ASSERT_EQ(bits, untouched) << "element " << i;
    }
  }
}

TEST(SoftmaxFP32, TheExpTableGivesTheSoftmax) {
  // Equal rows give 1/n; random rows agree with a double softmax within the precision of the fp16
  // argument (half an ulp at 8 is 0.4 % of exp); an all -inf row divides table[-inf] = 0 by a zero sum.
  const int len = 37;
  std::vector<float> x = randomFloats(4 * len, -8.0f, 8.0f, 3);
  std::fill(x.begin() + len, x.begin() + 2 * len, 0.75f);
  std::fill(x.begin() + 3 * len, x.end(), -INFINITY);
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({4, 1, len});
  nolkllm::FeatureMap* out = h.addOutput({4, 1, len});
  h.setInput(in, x);
  ASSERT_NE(h.create(kSoftmax), nullptr);
  ASSERT_EQ(h.run(), 0);
  const std::vector<float> got = h.read<float>(out);
  for (int r : {0, 2}) {
    double m = -INFINITY, sum = 0.0;
    for (int k = 0; k < len; ++k) m = std::fmax(m, x[r * len + k]);
    for (int k = 0; k < len; ++k) sum += std::exp(double(x[r * len + k]) - m);
    for (int k = 0; k < len; ++k) {
      const double ref = std::exp(double(x[r * len + k]) - m) / sum;
      ASSERT_NEAR(got[r * len + k], ref, 6e-3 * ref + 1e-7) << "row " << r << " col " << k;
    }
  }
  for (int k = 0; k < len; ++k) EXPECT_NEAR(got[len + k], 1.0 / len, 1e-7);
  for (int k = 0; k < len; ++k) EXPECT_TRUE(std::isnan(got[3 * len + k]));
}

TEST(SoftmaxFP16, RankThreeAndFourRowsAreTheTableLookupModel) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "rank " << c.shape.size() << ", " << c.rows << " rows of " << c.length);
    nolktest::LLMOpHarness h(2, 3);
    nolkllm::FeatureMap* in = h.addInput(c.shape);
    nolkllm::FeatureMap* out = h.addOutput(c.shape);
    const std::vector<float> xf = randomFloats(in->count_, -6.0f, 6.0f, c.length + 1);
    std::vector<uint16_t> x(xf.size());
    for (size_t i = 0; i < x.size(); ++i) x[i] = floatToHalf(xf[i]);
    h.setInput(in, x);
    h.runtime().table_exp_f16_ = poisonedTable().data();
    ASSERT_NE(h.create(kSoftmax), nullptr);
    ASSERT_EQ(h.run(), 0);
    const std::vector<uint16_t> got = h.read<uint16_t>(out);
    std::vector<uint16_t> model(c.length);
    for (int r = 0; r < c.rows; ++r) {
      modelRowFp16(&x[r * c.length], c.length, poisonedTable().data(), model.data());
      for (int k = 0; k < c.length; ++k) ASSERT_EQ(got[r * c.length + k], model[k]) << "row " << r << " col " << k;
    }
  }
}

TEST(SoftmaxFP16, TheHalfPrecisionSumStopsAt2048) {
  if (!nolkllm::cpuHasFp16Arith()) GTEST_SKIP() << "no half-precision arithmetic";
  nolktest::LLMOpHarness h(2);
  nolkllm::FeatureMap* in = h.addInput({1, 1, 1, 3000});
  nolkllm::FeatureMap* out = h.addOutput({1, 1, 1, 3000});
  h.setInput(in, std::vector<uint16_t>(3000, floatToHalf(0.5f)));
  ASSERT_NE(h.create(kSoftmax), nullptr);
  ASSERT_EQ(h.run(), 0);
  for (uint16_t v : h.read<uint16_t>(out)) ASSERT_EQ(halfToFloat(v), 1.0f / 2048.0f);
}

TEST(Softmax, WithoutTheExpTableForwardFailsAndWritesNothing) {
  const struct {
    int data_type;
    const char* message;
  } kLeaves[] = {{1, "SoftmaxLLMCPUFP32 table_exp_f16_ is null"}, {2, "SoftmaxLLMCPUFP16 table_exp_f16_ is null"}};
  for (const auto& leaf : kLeaves) {
    if (leaf.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    nolktest::LLMOpHarness h(leaf.data_type);
    nolkllm::FeatureMap* in = h.addInput({1, 2, 4});
    nolkllm::FeatureMap* out = h.addOutput({1, 2, 4});
    h.setInput(in, std::vector<uint8_t>(in->count_ * (leaf.data_type == 1 ? 4 : 2), 0));
    h.runtime().table_exp_f16_ = nullptr;
    ASSERT_NE(h.create(kSoftmax), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.run(), -2);
    EXPECT_TRUE(log.contains(leaf.message)) << log.dump();
    for (uint8_t b : h.read<uint8_t>(out, 8)) EXPECT_EQ(b, nolktest::LLMOpHarness::kOutputFill);
  }
}

}  // namespace
