// Arithmetic (LLM op 14): the causal fill "MaskInf" (n_past, ranks, in place and copied), "MUL",
// "ELTWISE_MUL" and the refusals, over both leaves.
#include <gtest/gtest.h>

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
// Operator code handed to the harness's create for the arithmetic family; the last test also
// passes 11 and 13 for the softmax and add families.
constexpr int kArithmetic = 14;

// Data type 1 (fp32) always runs; type 2 (fp16) runs only when the CPU reports half-precision
// arithmetic, so fp16 cases are skipped rather than failing elsewhere.
bool haveLeaf(int data_type) { return data_type == 1 || nolkllm::cpuHasFp16Arith(); }

// Values of either leaf as floats, so one table serves both.
void setValues(nolktest::LLMOpHarness& h, nolkllm::FeatureMap* map, const std::vector<float>& v, int data_type) {
  // The fp32 leaf takes the floats as they are; the fp16 leaf gets each value converted to its
  // 16-bit pattern first.
  if (data_type == 1) {
    h.setInput(map, v);
    return;
  }
  std::vector<uint16_t> halves(v.size());
  for (size_t i = 0; i < v.size(); ++i) halves[i] = floatToHalf(v[i]);
  h.setInput(map, halves);
}

// A count of -1 is passed straight to read; fp16 results are widened to float so every comparison
// below is made in float.
std::vector<float> values(nolktest::LLMOpHarness& h, nolkllm::FeatureMap* map, int data_type, int count = -1) {
  if (data_type == 1) return h.read<float>(map, count);
  std::vector<float> out;
  for (uint16_t v : h.read<uint16_t>(map, count)) out.push_back(halfToFloat(v));
  return out;
}

// The value as the leaf keeps it: fp32 unchanged, fp16 rounded to the nearest half and widened
// again, so expectations carry the same rounding as the operator.
float asStored(float v, int data_type) { return data_type == 1 ? v : halfToFloat(floatToHalf(v)); }

TEST(MaskInf, RowRKeepsTheColumnsUpToRPlusNPast) {
  // blocks counts the matrices before the last two dimensions, a -1 entry counting as one, so
  // blocks * rows * columns equals the input's element count.
  const struct {
    std::vector<int> shape;
    int blocks, rows, columns;
    int n_past;
    bool in_place;
  } kCases[] = {
      {{1, 3, 3}, 1, 3, 3, 0, false},      {{1, 3, 3}, 1, 3, 3, 1, true},     {{4, 5, 9}, 4, 5, 9, 0, true},
      {{1, 2, 3, 3}, 2, 3, 3, 1, false},   {{-1, 2, 6, 11}, 2, 6, 11, 0, false}, {{2, 4, 21}, 2, 4, 21, 17, false},
      {{1, 3, 2, 2}, 3, 2, 2, 5, true},    // everything visible: nothing is filled
  };
  // Every case runs for both leaves that the CPU supports.
  for (int data_type : {1, 2}) {
    if (!haveLeaf(data_type)) continue;
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << "type " << data_type << ", rank " << c.shape.size() << ", " << c.rows
                                      << "x" << c.columns << ", n_past " << c.n_past
                                      << (c.in_place ? ", in place" : ", copy"));
      nolktest::LLMOpHarness h(data_type);
      nolkllm::FeatureMap* in = h.addInput(c.shape);
      // In place, the output shares the input's block; otherwise the output starts as shape {1},
      // and the check on its dims shows the operator gives it the input's shape.
      nolkllm::FeatureMap* out = c.in_place ? h.addOutputInBlockOf(in, c.shape) : h.addOutput({1});
      h.layer().attrs["type"].set_string_value("MaskInf");
      h.layer().attrs["value"].set_float_value(-1e30f);  // -inf in fp16
      // n_past moves the causal diagonal right, so a row sees that many more columns.
      h.runtime().n_past_ = c.n_past;
      const std::vector<float> x = randomFloats(in->count_, 5);
      setValues(h, in, x, data_type);
      ASSERT_NE(h.create(kArithmetic), nullptr);
      ASSERT_EQ(h.run(), 0);
      EXPECT_EQ(out->dims_, c.shape);
      const std::vector<float> got = values(h, out, data_type);
      ASSERT_EQ(got.size(), x.size());
      for (int b = 0; b < c.blocks; ++b) {
        for (int r = 0; r < c.rows; ++r) {
          for (int col = 0; col < c.columns; ++col) {
            const size_t i = (static_cast<size_t>(b) * c.rows + r) * c.columns + col;
            // Example: with n_past 1, row 0 keeps columns 0 and 1, and column 2 of a 3-column row
            // becomes the fill; the fill is compared after fp16 rounding too.
            const float expected = col <= r + c.n_past ? asStored(x[i], data_type) : asStored(-1e30f, data_type);
            ASSERT_EQ(got[i], expected) << "block " << b << " row " << r << " col " << col;
          }
        }
      }
    }
  }
}

// A rank-2 input has no dimension 2, so the operator logs the bound error, still returns 0 and
// copies the input unmasked.
TEST(MaskInf, RankTwoIsCopiedUnmasked) {
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({3, 3});
  nolkllm::FeatureMap* out = h.addOutput({1});
  h.layer().attrs["type"].set_string_value("MaskInf");
  h.layer().attrs["value"].set_float_value(-7.0f);
  const std::vector<float> x = randomFloats(9, 9);
  h.setInput(in, x);
  ASSERT_NE(h.create(kArithmetic), nullptr);
  // Made after create, so it holds only what run logs.
  nolktest::LogCapture log;
  ASSERT_EQ(h.run(), 0);
  EXPECT_TRUE(log.contains("Dim index: 2 out of bound.")) << log.dump();
  EXPECT_EQ(h.read<float>(out), x);
}

TEST(Mul, ScalesEveryElement) {
  // 10 and 3 elements leave tails after the 4- and 8-lane parts; 33 has both.
  for (int data_type : {1, 2}) {
    if (!haveLeaf(data_type)) continue;
    // The shapes include a -1 leading dimension and ranks 2 to 4, with element counts that are not
    // multiples of 8.
    for (const std::vector<int>& shape : std::vector<std::vector<int>>{{1, 1, 10}, {1, 1, 3}, {1, 3, 11}, {-1, 1, 8}, {3, 5}, {1, 2, 3, 7}}) {
      SCOPED_TRACE(testing::Message() << "type " << data_type << ", " << testing::PrintToString(shape));
      nolktest::LLMOpHarness h(data_type, 3);
      nolkllm::FeatureMap* in = h.addInput(shape);
      nolkllm::FeatureMap* out = h.addOutput({1});
      h.layer().attrs["type"].set_string_value("MUL");
      const float scale = 0.0883883f;  // 1 / sqrt(128), not exact in fp16
      h.layer().attrs["scale"].set_float_value(scale);
      const std::vector<float> x = randomFloats(in->count_, 4);
      setValues(h, in, x, data_type);
      ASSERT_NE(h.create(kArithmetic), nullptr);
      ASSERT_EQ(h.run(), 0);
      const std::vector<float> got = values(h, out, data_type);
      // For fp16 the 8-lane body is the count rounded down to a multiple of 8: 33 elements give a
      // body of 32 and one tail element, 10 give 8, and 3 give 0, so every element is tail; fp32
      // treats the whole vector as body.
      const int body = data_type == 1 ? static_cast<int>(got.size()) : static_cast<int>(got.size()) & ~7;
      for (size_t i = 0; i < got.size(); ++i) {
        const float xi = asStored(x[i], data_type);
        // fp16: the 8-lane part multiplies by fp16(scale) in fp16, the tail by the exact scale, rounded once.
        const float s = static_cast<int>(i) < body ? asStored(scale, data_type) : scale;
        // Either way the stored result is one rounding of the stored input times the chosen scale.
        ASSERT_EQ(got[i], asStored(xi * s, data_type)) << i;
      }
    }
  }
}

TEST(EltwiseMul, MultipliesTwoInputsOfTheSameShape) {
  for (int data_type : {1, 2}) {
    if (!haveLeaf(data_type)) continue;
    for (const std::vector<int>& shape : std::vector<std::vector<int>>{{1, 1, 5}, {1, 4, 9}, {2, 1, 16}, {3, 7}, {1, 2, 2, 6}}) {
      SCOPED_TRACE(testing::Message() << "type " << data_type << ", " << testing::PrintToString(shape));
      nolktest::LLMOpHarness h(data_type);
      nolkllm::FeatureMap* a = h.addInput(shape);
      nolkllm::FeatureMap* b = h.addInput(shape);
      nolkllm::FeatureMap* out = h.addOutput({1});
      h.layer().attrs["type"].set_string_value("ELTWISE_MUL");
      // Different seeds give the two inputs different values.
      const std::vector<float> x = randomFloats(a->count_, 1), y = randomFloats(a->count_, 2);
      setValues(h, a, x, data_type);
      setValues(h, b, y, data_type);
      ASSERT_NE(h.create(kArithmetic), nullptr);
      ASSERT_EQ(h.run(), 0);
      const std::vector<float> got = values(h, out, data_type);
      for (size_t i = 0; i < got.size(); ++i) {
        // Each operand is rounded to storage, and their product is rounded once more.
        ASSERT_EQ(got[i], asStored(asStored(x[i], data_type) * asStored(y[i], data_type), data_type)) << i;
      }
    }
  }
}

TEST(Arithmetic, RefusalsAreLoggedWithTheirCodes) {
  // code is run's return: -3 for a type name the leaf does not know (matching is case-sensitive,
  // so "mul" and "Add" are refused) and -2 for a missing or differently shaped second input.
  const struct {
    int data_type;
    const char* type;
    bool second_input;
    std::vector<int> second_shape;
    int code;
    const char* message;
  } kCases[] = {
      {1, "mul", false, {}, -3, "ArithmeticLLMCPUFP32 unsupported arithmetic type: mul!"},
      {2, "Add", false, {}, -3, "ArithmeticLLMCPUFP16 unsupported arithmetic type: Add!"},
      {1, "ELTWISE_MUL", false, {}, -2, "ArithmeticLLMCPUFP32 bottom1_ is null"},
      {2, "ELTWISE_MUL", false, {}, -2, "ArithmeticLLMCPUFP16 bottom1_ is null"},
      {1, "ELTWISE_MUL", true, {1, 2, 5}, -2,
       "AddCPUFP32: the shapes of input feature maps are different! Received input shapes: (1, 2, 4) and (1, 2, 5)"},
      {2, "ELTWISE_MUL", true, {1, 2}, -2,
       "AddCPUFP16: the shapes of input feature maps are different! Received input shapes: (1, 2, 4) and (1, 2, 0)"},
  };
  for (const auto& c : kCases) {
    if (!haveLeaf(c.data_type)) continue;
    SCOPED_TRACE(c.message);
    nolktest::LLMOpHarness h(c.data_type);
    nolkllm::FeatureMap* a = h.addInput({1, 2, 4});
    // Without a second input the operator has only one bottom to read.
    nolkllm::FeatureMap* b = c.second_input ? h.addInput(c.second_shape) : nullptr;
    nolkllm::FeatureMap* out = h.addOutput({1});
    h.layer().attrs["type"].set_string_value(c.type);
    // Eight ones fill the first input of shape {1, 2, 4}.
    setValues(h, a, std::vector<float>(8, 1.0f), c.data_type);
    if (b != nullptr) setValues(h, b, std::vector<float>(b->count_, 1.0f), c.data_type);
    ASSERT_NE(h.create(kArithmetic), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.run(), c.code);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    // The refusal's log line also names the leaf's source file and forward().
    EXPECT_TRUE(log.contains(c.data_type == 1 ? "arithmetic_llm_cpu_fp32.cpp, Func: forward()"
                                              : "arithmetic_llm_cpu_fp16.cpp, Func: forward()"))
        << log.dump();
    // The first eight output bytes still hold the harness's fill byte, so a refused run writes
    // nothing.
    for (uint8_t v : h.read<uint8_t>(out, 8)) ASSERT_EQ(v, nolktest::LLMOpHarness::kOutputFill);
  }
}

TEST(Arithmetic, OtherDataTypesAreRefused) {
  for (int op : {11, 13, 14}) {  // the softmax, add and arithmetic families
    // Data types 3 and 6 are refused by each family's creator at create, before any run.
    for (int data_type : {3, 6}) {
      nolktest::LLMOpHarness h(data_type);
      h.addInput({1, 1, 4});
      h.addInput({1, 1, 4});
      h.addOutput({1, 1, 4});
      h.layer().attrs["type"].set_string_value("MUL");
      nolktest::LogCapture log;
      EXPECT_EQ(h.create(op), nullptr);
      // The refusal names the family's creator and the data type number, for example
      // "AddLLMCPUCreator do not support 6 type yet."
      const char* name = op == 11 ? "SoftmaxLLMCPUCreator" : op == 13 ? "AddLLMCPUCreator" : "ArithmeticLLMCPUCreator";
      EXPECT_TRUE(log.contains(std::string(name) + " do not support " + std::to_string(data_type) + " type yet."))
          << log.dump();
    }
  }
}

}  // namespace
