// The frame shared by the LLM operator families: leaf choice by data type, attribute reads, op index.
#include <gtest/gtest.h>

#include <cmath>

#include "base/utils/cpu_features.h"
#include "inference/runtime/cpu/llm_op/llm_operator.h"
#include "tests/support/class_name.h"
#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

// Copies the raw bytes of the floats into a string, the payload form `addWeight` takes. A vector
// of n floats gives 4·n bytes, so {1, 1, 1, 1} gives 16.
std::string floats(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Every registered LLM family; the table grows as families land.
struct Family {
  int op_type;
  const char* leaf;     // class name without the data-type suffix
  const char* creator;  // name in the unsupported-type message
  const char* file;     // the family's source
  // When false, the creator has no FP16 leaf, so data type 2 is refused with the same message as
  // types 3 and 6. This holds for SplitLLMCPU and SwiGluLLMCPU.
  bool has_fp16;
  // When true, the FP16 leaf is also refused on a CPU without half-precision arithmetic, with a
  // message of its own rather than the unsupported-type one.
  bool fp16_needs_arith;
};
const Family kFamilies[] = {
    {20, "ReshapeLLMCPU", "ReshapeLLMCPUCreator", "reshape_llm_cpu", true, false},
    {26, "EmbeddingLLMCPU", "EmbeddingLLMCPUCreator", "embedding_llm_cpu", true, true},
    {35, "StridedSliceLLMCPU", "StridedSliceLLMCPUCreator", "stridedslice_llm_cpu", true, false},
    {82, "SplitLLMCPU", "SplitLLMCPUCreator", "split_llm_cpu", false, false},
    {120, "RmsNormLLMCPU", "RmsNormCPUCreator", "rmsnorm_llm_cpu", true, true},
    {122, "SwiGluLLMCPU", "SwiGluLLMCPUCreator", "swiglu_llm_cpu", false, false},
};

TEST(LLMCreators, PickTheLeafOfTheDataTypeOrRefuseIt) {
  for (const Family& family : kFamilies) {
    // Only 1 and 2 can be accepted: they map to the FP32 and FP16 class suffixes. 3 and 6 must
    // always be refused.
    for (int data_type : {1, 2, 3, 6}) {
      SCOPED_TRACE(std::string(family.leaf) + " data type " + std::to_string(data_type));
      nolktest::LLMOpHarness h(data_type);
      h.addInput({1, 2, 32});
      h.addOutput({1, 2, 32});
      // 128 bytes cover 32 four-byte values, which is more than enough for 32 halves as well.
      h.addWeight({32}, data_type == 2 ? 2 : 1, std::string(128, '\0'));
      // The capture starts before `create`, so the creator's refusal messages are recorded.
      nolktest::LogCapture log;
      nolkllm::Operator* op = h.create(family.op_type);
      const bool fp32 = data_type == 1;
      const bool fp16 = data_type == 2 && family.has_fp16;
      // This branch is tested before plain acceptance, because an FP16 leaf that needs arithmetic
      // is refused on such a CPU even though its data type is otherwise supported.
      if (fp16 && family.fp16_needs_arith && !nolkllm::cpuHasFp16Arith()) {
        EXPECT_EQ(op, nullptr);
        EXPECT_TRUE(log.contains(std::string(family.creator) + ": this CPU has no half-precision arithmetic."))
            << log.dump();
      } else if (fp32 || fp16) {
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(nolktest::className(*op), std::string("nolkllm::") + family.leaf + (fp32 ? "FP32" : "FP16"));
        EXPECT_TRUE(log.lines().empty()) << log.dump();
      } else {
        EXPECT_EQ(op, nullptr);
        ASSERT_EQ(log.lines().size(), 1u) << log.dump();
        EXPECT_EQ(log.lines()[0].priority, 6);
        // For example, the Split family with data type 2 expects "File:
        // inference/runtime/cpu/llm_op/split_llm_cpu.cpp, Func: create() --- SplitLLMCPUCreator do
        // not support 2 type yet."
        EXPECT_EQ(log.lines()[0].text, std::string("File: inference/runtime/cpu/llm_op/") + family.file +
                                           ".cpp, Func: create() --- " + family.creator + " do not support " +
                                           std::to_string(data_type) + " type yet.");
      }
    }
  }
}

TEST(LLMAttributes, TypedReadsGiveZeroForOtherKindsAndAbsentKeys) {
  nolkllm::AttrMap attrs;
  attrs["i"].set_int_value(7);
  attrs["f"].set_float_value(2.5f);
  attrs["l"].mutable_list_value()->add_ints(3);
  attrs["l"].mutable_list_value()->add_ints(-1);
  EXPECT_EQ(nolkllm::readIntAttr(attrs, "i"), 7);
  EXPECT_EQ(nolkllm::readIntAttr(attrs, "f"), 0);  // a float under an int key
  EXPECT_EQ(nolkllm::readFloatAttr(attrs, "f"), 2.5f);
  EXPECT_EQ(nolkllm::readFloatAttr(attrs, "i"), 0.0f);
  EXPECT_EQ(nolkllm::readIntListAttr(attrs, "l"), (std::vector<int>{3, -1}));
  // A list read of a key that holds an int gives an empty vector, not an error.
  EXPECT_TRUE(nolkllm::readIntListAttr(attrs, "i").empty());
  EXPECT_EQ(nolkllm::readIntAttr(attrs, "absent"), 0);
  EXPECT_EQ(attrs.count("absent"), 1u);  // the subscript read inserts into the map it is given
}

// Unlike the direct read above, creating op 120 leaves the layer's map at its one entry. The
// absent "epsilon" it reads is not inserted there.
TEST(LLMAttributes, TheLayersOwnMapIsUnchangedByConstruction) {
  nolktest::LLMOpHarness h(1);
  h.addInput({1, 1, 4});
  h.addOutput({1, 1, 4});
  h.addWeight({4}, 1, floats({1, 1, 1, 1}));
  h.layer().attrs["stride"].set_int_value(1);  // an attribute the family does not read
  ASSERT_NE(h.create(120), nullptr);           // reads "epsilon", which is absent
  EXPECT_EQ(h.layer().attrs.size(), 1u);
  EXPECT_EQ(h.layer().attrs.count("epsilon"), 0u);
}

TEST(LLMOpIndex, EachRepetitionTakesItsOwnWeights) {
  // Four repetitions of a layer share the weight list; op index i picks gamma i.
  for (int index = 0; index < 4; ++index) {
    nolktest::LLMOpHarness h(1, 2);
    nolkllm::FeatureMap* in = h.addInput({1, 1, 2});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 2});
    // Gamma g is {g + 1, 1}, so with `llm_op_index` 2 the output must be {3, 1}.
    for (int g = 0; g < 4; ++g) h.addWeight({2}, 1, floats({static_cast<float>(g + 1), 1.0f}));
    h.layer().llm_op_index = index;
    // Epsilon 0 makes the root exactly 1 for this input, so the output equals gamma bit for bit.
    h.layer().attrs["epsilon"].set_float_value(0.0f);
    h.setInput<float>(in, {1.0f, 1.0f});  // mean square 1: the output is gamma
    ASSERT_NE(h.create(120), nullptr);
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.read<float>(out), (std::vector<float>{static_cast<float>(index + 1), 1.0f}));
  }
}

}  // namespace

namespace {

// Each case still gets a non-null operator from `create`; the missing maps or weights show only
// through `valid()`.
TEST(LLMConstruction, MissingFeatureMapsOrWeightsMakeTheOperatorInvalid) {
  const struct {
    const char* name;
    int op_type;
    // The first case has 2 weights and op index 2, so it points one past the last weight.
    int inputs, weights, op_index;
  } cases[] = {
      {"rms norm, op index past the weights", 120, 1, 2, 2},
      {"rms norm without an input", 120, 0, 1, 0},
      {"embedding without a table", 26, 1, 0, 0},
      {"reshape without an input", 20, 0, 0, 0},
      {"strided slice without an input", 35, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LLMOpHarness h(1);
    if (c.inputs > 0) h.addInput({1, 2, 4});
    h.addOutput({1, 2, 4});
    // 16 bytes per weight are 4 floats, matching the innermost dimension of 4.
    for (int w = 0; w < c.weights; ++w) h.addWeight({4}, 1, std::string(16, '\0'));
    h.layer().llm_op_index = c.op_index;
    nolkllm::Operator* op = h.create(c.op_type);
    ASSERT_NE(op, nullptr);
    EXPECT_FALSE(op->valid());
  }
}

}  // namespace
