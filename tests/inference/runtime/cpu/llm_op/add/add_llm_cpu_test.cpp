// Add (LLM op 13): sums over both leaves with and without ReLU, the shape check, the activation
// attribute and the two-input requirement.
#include <gtest/gtest.h>

#include <cmath>

#include "base/utils/cpu_features.h"
#include "tests/support/llm_fixture/llm_tables.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::floatToHalf;
using nolktest::halfToFloat;
using nolktest::randomFloats;
using nolktest::toHalves;
// The operator id handed to the harness's create in every test below.
constexpr int kAdd = 13;

// Each case gives both inputs the same shape and declares the output as {1}. The output must then
// hold the element-wise sum, clamped at zero under Relu, and must take the inputs' dims. Type 1 is
// checked as floats, type 2 as fp16 bit patterns.
TEST(Add, SumsEveryElementThroughTheActivation) {
  const struct {
    std::vector<int> shape;
    const char* activation;  // null: no attribute
  } kCases[] = {
      {{1, 3, 7}, nullptr}, {{2, 4, 9}, "Relu"}, {{1, 1, 3}, "Relu"}, {{-1, 5, 16}, nullptr}, {{1, 2, 17}, "Relu"},
      // Every rank: all elements, not the first three dimensions' worth.
      {{2, 3}, nullptr}, {{1, 2, 3, 5}, "Relu"}, {{2, 1, 2, 3, 2}, nullptr},
  };
  // The fp16 leaf only runs on cores with half-precision arithmetic; elsewhere only type 1 is
  // checked.
  for (int data_type : {1, 2}) {
    if (data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << "type " << data_type << ", " << testing::PrintToString(c.shape) << ", "
                                      << (c.activation != nullptr ? c.activation : "none"));
      nolktest::LLMOpHarness h(data_type);
      nolkllm::FeatureMap* a = h.addInput(c.shape);
      nolkllm::FeatureMap* b = h.addInput(c.shape);
      // Declared as {1}, so the dims check at the end only passes if the run gives the output the
      // inputs' shape.
      nolkllm::FeatureMap* out = h.addOutput({1});
      if (c.activation != nullptr) h.layer().attrs["activation_type"].set_string_value(c.activation);
      const std::vector<float> af = randomFloats(a->count_, 1), bf = randomFloats(a->count_, 2);
      const bool relu = c.activation != nullptr;
      ASSERT_NE(h.create(kAdd), nullptr);
      if (data_type == 1) {
        h.setInput(a, af);
        h.setInput(b, bf);
        ASSERT_EQ(h.run(), 0);
        const std::vector<float> got = h.read<float>(out);
        ASSERT_EQ(got.size(), af.size());
        for (size_t i = 0; i < got.size(); ++i) {
          const float s = af[i] + bf[i];
          // The comparison is exact, so the fp32 leaf must give the same float as one addition;
          // ReLU maps every negative sum to 0.
          ASSERT_EQ(got[i], relu && s < 0.0f ? 0.0f : s) << i;
        }
      } else {
        const std::vector<uint16_t> ah = toHalves(af), bh = toHalves(bf);
        h.setInput(a, ah);
        h.setInput(b, bh);
        ASSERT_EQ(h.run(), 0);
        const std::vector<uint16_t> got = h.read<uint16_t>(out);
        ASSERT_EQ(got.size(), ah.size());
        for (size_t i = 0; i < got.size(); ++i) {
          // The model widens both halves to float, adds once and rounds the sum to fp16 a single
          // time, then applies ReLU to that rounded value; the kernel must match it exactly.
          const float s = halfToFloat(floatToHalf(halfToFloat(ah[i]) + halfToFloat(bh[i])));
          ASSERT_EQ(halfToFloat(got[i]), relu && s < 0.0f ? 0.0f : s) << i;
        }
      }
      EXPECT_EQ(out->dims_, c.shape);
    }
  }
}

// A shape mismatch is only found at run time. Create still returns an operator, run returns -2,
// the leaf logs both shapes, and the output keeps the harness fill, so nothing was written.
TEST(Add, DifferentShapesFailAndLeaveTheOutput) {
  const struct {
    int data_type;
    std::vector<int> first, second;
    const char* message;
  } kCases[] = {
      {1, {1, 3, 4}, {1, 3, 5}, "AddCPUFP32: the shapes of input feature maps are different! Received input "
                                "shapes: (1, 3, 4) and (1, 3, 5)"},
      {1, {2, 3, 4}, {1, 3, 4}, "AddCPUFP32: the shapes of input feature maps are different! Received input "
                                "shapes: (2, 3, 4) and (1, 3, 4)"},
      // A shorter second input, and a shorter first one that would be read past its end.
      {1, {1, 3, 4}, {1, 12}, "(1, 3, 4) and (1, 12, 0)"},
      {1, {1, 12}, {1, 12, 1}, "(1, 12, 0) and (1, 12, 1)"},
      {2, {1, 2, 8}, {1, 2, 9}, "AddCPUFP16: the shapes of input feature maps are different! Received input "
                                "shapes: (1, 2, 8) and (1, 2, 9)"},
  };
  // The two middle fp32 cases have 12 elements on both sides, so the check compares dims, not
  // counts; a missing third dimension is printed as 0.
  for (const auto& c : kCases) {
    if (c.data_type == 2 && !nolkllm::cpuHasFp16Arith()) continue;
    SCOPED_TRACE(c.message);
    nolktest::LLMOpHarness h(c.data_type);
    nolkllm::FeatureMap* a = h.addInput(c.first);
    nolkllm::FeatureMap* b = h.addInput(c.second);
    nolkllm::FeatureMap* out = h.addOutput({1});
    // Bytes per element: 4 for fp32, 2 for fp16. Each input is filled from its own count, so
    // mismatched inputs get buffers of their own sizes.
    const int elem = c.data_type == 1 ? 4 : 2;
    h.setInput(a, std::vector<uint8_t>(a->count_ * elem, 1));
    h.setInput(b, std::vector<uint8_t>(b->count_ * elem, 1));
    ASSERT_NE(h.create(kAdd), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.run(), -2);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    for (uint8_t v : h.read<uint8_t>(out, out->count_)) ASSERT_EQ(v, nolktest::LLMOpHarness::kOutputFill);
  }
}

// The string "relu" (lower case), "Relu6" and an int-valued attribute each make create log a
// warning. The operator still stays valid and runs as a plain add.
TEST(Add, AnUnsupportedActivationIsWarnedAndIgnored) {
  const struct {
    bool is_string;
    const char* text;
  } kCases[] = {{true, "relu"}, {true, "Relu6"}, {false, ""}};
  for (const auto& c : kCases) {
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* a = h.addInput({1, 1, 4});
    nolkllm::FeatureMap* b = h.addInput({1, 1, 4});
    nolkllm::FeatureMap* out = h.addOutput({1});
    if (c.is_string) {
      h.layer().attrs["activation_type"].set_string_value(c.text);
    } else {
      h.layer().attrs["activation_type"].set_int_value(1);
    }
    h.setInput(a, std::vector<float>{-1.0f, 2.0f, -3.0f, 0.5f});
    h.setInput(b, std::vector<float>{0.0f, -5.0f, 1.0f, 0.25f});
    nolktest::LogCapture log;
    ASSERT_NE(h.create(kAdd), nullptr);
    EXPECT_TRUE(log.contains(std::string("AddLLMCPU Unsupported Activation Type : ") + c.text)) << log.dump();
    EXPECT_TRUE(log.contains("Func: AddLLMCPU()")) << log.dump();
    EXPECT_TRUE(h.op()->valid());
    ASSERT_EQ(h.run(), 0);
    // -1+0, 2-5, -3+1 and 0.5+0.25 give -1, -3, -2 and 0.75: the negatives survive, so no clamping
    // took place.
    EXPECT_EQ(h.read<float>(out), (std::vector<float>{-1.0f, -3.0f, -2.0f, 0.75f}));
  }
}

// With one input, create still returns an object, but it reports itself invalid and the log counts
// the inputs and outputs it received.
TEST(Add, OneInputMakesAnInvalidOperator) {
  nolktest::LLMOpHarness h(1);
  h.addInput({1, 1, 4});
  h.addOutput({1, 1, 4});
  nolktest::LogCapture log;
  nolkllm::Operator* op = h.create(kAdd);
  ASSERT_NE(op, nullptr);
  EXPECT_FALSE(op->valid());
  EXPECT_TRUE(log.contains("AddLLMCPU needs two inputs and an output, got 1 and 1.")) << log.dump();
}

}  // namespace
