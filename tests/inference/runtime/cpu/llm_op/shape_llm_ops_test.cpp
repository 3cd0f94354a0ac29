// Reshape (20), StridedSlice (35), Split (82) and SwiGlu (122) through the runtime's LLM create, and the
// operators that cannot run in place refusing an output in an input's block.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

// kStridedSlice is used again in the in-place test at the end of the file, next to that test's own
// op numbers.
constexpr int kReshape = 20, kStridedSlice = 35, kSplit = 82, kSwiGlu = 122;

void setList(nolkllm::AttrMap& attrs, const std::string& key, const std::vector<int>& values) {
  auto* list = attrs[key].mutable_list_value();
  // Appends each value in order to the int list under key; the tests call it once per key, so the
  // list holds exactly the given values.
  for (int v : values) list->add_ints(v);
}

// 0, 1, 2, ... as elements of the leaf's size (uint32 for fp32 data, uint16 for fp16 data).
template <class T>
std::vector<T> ramp(int n) {
  std::vector<T> v(n);
  // iota counts in T, so a uint16 ramp would wrap past 65535; the largest ramp here is 4 * 8 * 128
  // = 4096.
  std::iota(v.begin(), v.end(), T(0));
  return v;
}

// One created operator runs twice, first with 7 tokens and then with 1, so the output's dynamic
// axis must be recomputed on every run rather than kept from the first.
template <class T>
void reshapeCopiesWithDynamicAxes(int data_type) {
  nolktest::LLMOpHarness h(data_type);
  nolkllm::FeatureMap* in = h.addInput({1, 7, 64});
  // The 0 sits at axis 2, the axis named in output_dynamic_axis; the run fills it from input axis
  // 1, so 1 * 7 * 64 = 448 elements become {1, 1, 7, 64}.
  nolkllm::FeatureMap* out = h.addOutput({1, 1, 0, 64});
  setList(h.layer().attrs, "input_dynamic_axis", {1});
  setList(h.layer().attrs, "output_dynamic_axis", {2});
  h.setInput(in, ramp<T>(448));
  ASSERT_NE(h.create(kReshape), nullptr);
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(out->dims_, (std::vector<int>{1, 1, 7, 64}));
  EXPECT_EQ(out->count_, 448);
  EXPECT_EQ(h.read<T>(out), ramp<T>(448));
  // The next step's shape starts from this one: a single token.
  in->dims_ = {1, 1, 64};
  // Only 64 elements now; the same output must shrink to them instead of keeping the earlier 448.
  h.setInput(in, ramp<T>(64));
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(out->dims_, (std::vector<int>{1, 1, 1, 64}));
  EXPECT_EQ(h.read<T>(out), ramp<T>(64));
}

TEST(Reshape, OutputAxesFollowTheInputAndTheDataAreCopied) {
  // Data type 1 is read as 32-bit words and 2 as 16-bit words, so comparing raw integers checks
  // the copy bit for bit.
  reshapeCopiesWithDynamicAxes<uint32_t>(1);
  reshapeCopiesWithDynamicAxes<uint16_t>(2);
}

// Without dynamic-axis lists, the declared {2, 32} already holds the input's 64 elements, so
// resize keeps it and only the data move.
TEST(Reshape, EmptyListsKeepTheDeclaredShape) {
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({1, 64});
  nolkllm::FeatureMap* out = h.addOutput({2, 32});
  h.setInput(in, ramp<uint32_t>(64));
  ASSERT_NE(h.create(kReshape), nullptr);
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(out->dims_, (std::vector<int>{2, 32}));
  EXPECT_EQ(h.read<uint32_t>(out), ramp<uint32_t>(64));
}

TEST(Reshape, AnOutputInTheInputsBlockIsNotCopied) {
  nolktest::LLMOpHarness h(1);
  nolkllm::FeatureMap* in = h.addInput({1, 3, 8});
  // Reshape is not among the operators in the in-place test below, so create must accept an output
  // placed in the input's block, and the 24 values read back unchanged.
  nolkllm::FeatureMap* out = h.addOutputInBlockOf(in, {3, 8});
  h.setInput(in, ramp<uint32_t>(24));
  ASSERT_NE(h.create(kReshape), nullptr);
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(h.read<uint32_t>(out), ramp<uint32_t>(24));
}

TEST(Reshape, RefusedShapes) {
  const std::string prefix = "File: inference/runtime/cpu/llm_op/reshape_llm_cpu.cpp, Func: resize() --- ";
  const struct {
    const char* name;
    std::vector<int> in_axes, out_axes, input, declared;
    int result;
    std::string message;
  } cases[] = {
      {"list lengths 1 and 2", {1}, {2, 3}, {1, 7, 64}, {1, 1, 0, 64}, -1, "input axis size != output axis size."},
      // The copy would read 448 elements from an input of 224.
      {"unequal counts", {1}, {2}, {1, 7, 32}, {1, 1, 0, 64}, -2, "output of 448 elements cannot take an input of 224."},
      {"output axis past the rank", {1}, {4}, {1, 7, 64}, {1, 1, 0, 64}, -2,
       "output axis 4 is outside an output of 4 dimensions."},
      {"negative output axis", {1}, {-1}, {1, 7, 64}, {1, 1, 0, 64}, -2,
       "output axis -1 is outside an output of 4 dimensions."},
  };
  // Each case checks resize's return code, a log line with the file and function prefix, and that
  // the declared dims are left as they were.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LLMOpHarness h(1);
    h.addInput(c.input);
    nolkllm::FeatureMap* out = h.addOutput(c.declared);
    setList(h.layer().attrs, "input_dynamic_axis", c.in_axes);
    setList(h.layer().attrs, "output_dynamic_axis", c.out_axes);
    // Create succeeds; the shapes are refused only when resize runs.
    ASSERT_NE(h.create(kReshape), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), c.result);
    EXPECT_TRUE(log.contains(prefix + c.message)) << log.dump();
    // A refused resize must not leave a partly rewritten shape behind.
    EXPECT_EQ(out->dims_, c.declared);
  }
}

template <class T>
void sliceCopiesARangeOfEveryRow(int data_type) {
  nolktest::LLMOpHarness h(data_type);
  nolkllm::FeatureMap* in = h.addInput({1, 4, 8, 128});
  nolkllm::FeatureMap* out = h.addOutput({1, 4, 8, 32});
  setList(h.layer().attrs, "stride", {1, 1, 1, 1});
  // With start and end both 0 on the first three axes, those axes stay whole; the last axis takes
  // elements 32 to 63, so each 128-element row gives 32.
  setList(h.layer().attrs, "start_idx", {0, 0, 0, 32});
  setList(h.layer().attrs, "end_idx", {0, 0, 0, 64});
  h.setInput(in, ramp<T>(4 * 8 * 128));
  ASSERT_NE(h.create(kStridedSlice), nullptr);
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(out->dims_, (std::vector<int>{1, 4, 8, 32}));
  EXPECT_EQ(out->count_, 1024);
  const std::vector<T> got = h.read<T>(out);
  // The 4 * 8 = 32 rows each start at r * 128 in the input; output element k of row r is input
  // element r * 128 + 32 + k.
  for (int r = 0; r < 32; ++r) {
    for (int k = 0; k < 32; ++k) ASSERT_EQ(got[r * 32 + k], static_cast<T>(r * 128 + 32 + k)) << r << " " << k;
  }
}

TEST(StridedSlice, CopiesElements32To63OfEachRow) {
  sliceCopiesARangeOfEveryRow<uint32_t>(1);
  sliceCopiesARangeOfEveryRow<uint16_t>(2);
}

// End 0 on every axis lets resize set the output to the whole input {1, 2, 3, 16}, but forward
// returns -2 and logs from the leaf of the data type instead of copying.
TEST(StridedSlice, AnUnsetLastAxisResizesButDoesNotCopy) {
  for (int data_type : {1, 2}) {
    nolktest::LLMOpHarness h(data_type);
    h.addInput({1, 2, 3, 16});
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 1, 1});
    setList(h.layer().attrs, "stride", {1, 1, 1, 1});
    setList(h.layer().attrs, "start_idx", {0, 0, 0, 0});
    setList(h.layer().attrs, "end_idx", {0, 0, 0, 0});
    ASSERT_NE(h.create(kStridedSlice), nullptr);
    ASSERT_EQ(h.resize(), 0);
    EXPECT_EQ(out->dims_, (std::vector<int>{1, 2, 3, 16}));
    nolktest::LogCapture log;
    EXPECT_EQ(h.forward(), -2);
    const std::string leaf = data_type == 1 ? "llm_fp32/stridedslice_llm_cpu_fp32" : "llm_fp16/stridedslice_llm_cpu_fp16";
    EXPECT_TRUE(log.contains("File: inference/runtime/cpu/arm/" + leaf +
                             ".cpp, Func: forward() --- StridedSliceLLMCPU unsupported strided slice"))
        << log.dump();
  }
}

TEST(StridedSlice, SlicesTheCopyCannotTakeAreRefusedByResize) {
  const struct {
    const char* name;
    std::vector<int> stride, start, end;
    std::string message;
  } cases[] = {
      // Stride 3 over 0..10 has 4 elements, but the copy takes contiguous ranges only.
      {"stride 3 on the last axis", {1, 1, 1, 3}, {0, 0, 0, 0}, {0, 0, 0, 10},
       "unsupported slice of axis 3: start 0, end 10, stride 3 over 16."},
      {"part of axis 1", {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 1, 0, 8}, "unsupported slice of axis 1: start 0, end 1, stride 1 over 2."},
      {"end below start", {1, 1, 1, 1}, {0, 0, 0, 8}, {0, 0, 0, 4}, "unsupported slice of axis 3: start 8, end 4, stride 1 over 16."},
      {"end past the row", {1, 1, 1, 1}, {0, 0, 0, 8}, {0, 0, 0, 17}, "unsupported slice of axis 3: start 8, end 17, stride 1 over 16."},
      {"three entries", {1, 1, 1}, {0, 0, 0}, {0, 0, 4}, "stride, start_idx and end_idx need 4 entries, have 3, 3 and 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LLMOpHarness h(1);
    // Input and output are both {1, 2, 3, 16}, so "over 16" and "over 2" in the messages are the
    // sizes of axes 3 and 1; each case must fail in resize with -2.
    h.addInput({1, 2, 3, 16});
    h.addOutput({1, 2, 3, 16});
    setList(h.layer().attrs, "stride", c.stride);
    setList(h.layer().attrs, "start_idx", c.start);
    setList(h.layer().attrs, "end_idx", c.end);
    ASSERT_NE(h.create(kStridedSlice), nullptr);
    nolktest::LogCapture log;
    EXPECT_EQ(h.resize(), -2);
    EXPECT_TRUE(log.contains("Func: resize() --- " + c.message)) << log.dump();
  }
}

TEST(SplitAndSwiGlu, StandInsCheckTheirRanksAndComputeNothing) {
  const struct {
    int op_type;
    const char* file;
    const char* cls;
  } families[] = {{kSplit, "split_llm_cpu", "SplitLLMCPU"}, {kSwiGlu, "swiglu_llm_cpu", "SwiGluLLMCPU"}};
  for (const auto& f : families) {
    SCOPED_TRACE(f.cls);
    {
      // Input rank 3 with output rank 4 fails the rank check that the log names, so create returns
      // an operator marked invalid.
      nolktest::LLMOpHarness h(1);
      h.addInput({1, 2, 8});
      h.addOutput({1, 2, 2, 4});
      nolktest::LogCapture log;
      nolkllm::Operator* op = h.create(f.op_type);
      ASSERT_NE(op, nullptr);
      EXPECT_FALSE(op->valid());  // the sub-graph build rejects it
      // Exactly one logged line: the rank message and nothing else.
      EXPECT_EQ(log.lines().size(), 1u);
      EXPECT_TRUE(log.contains(std::string("File: inference/runtime/cpu/llm_op/") + f.file + ".cpp, Func: " + f.cls +
                               "() --- bottom.dimSize(3) or top.dimSize(4) is not 3"))
          << log.dump();
    }
    // With both maps at rank 3 the check passes, the operator is valid and a run succeeds.
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 2, 8});
    nolkllm::FeatureMap* out = h.addOutput({1, 2, 4});
    h.setInput(in, ramp<uint32_t>(16));
    nolkllm::Operator* op = h.create(f.op_type);
    ASSERT_NE(op, nullptr);
    EXPECT_TRUE(op->valid());
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(out->dims_, (std::vector<int>{1, 2, 4}));
    // Every word holds the same fixed value whatever the ramp input, so the output does not depend
    // on the data.
    for (uint32_t v : h.read<uint32_t>(out)) ASSERT_EQ(v, 0x5A5A5A5Au);
  }
}

// A gather, the matrix products, the layout changes and the cache still read their inputs after writing
// outputs: an output in an input's block is refused when the operator is created (a mutated model had the
// embedding overwrite its own ids, then read the table with float bits as ids).
TEST(InPlace, OperatorsThatCannotRunInPlaceRefuseAnOutputInAnInputsBlock) {
  constexpr int kLinear = 1, kEmbedding = 26, kTranspose = 29, kBatchMatMul = 96, kCache = 119;
  for (int op : {kLinear, kEmbedding, kTranspose, kStridedSlice, kBatchMatMul, kCache}) {
    SCOPED_TRACE(op);
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 4, 8});
    // Batch matmul takes a second input {1, 8, 4}; only the first input's block is shared with the
    // output.
    if (op == kBatchMatMul) h.addInput({1, 8, 4});
    h.addOutputInBlockOf(in, {1, 4, 8});
    // Linear and embedding get an 8 x 8 weight of 8 * 8 * 4 bytes, four bytes per element for data
    // type 1.
    if (op == kLinear || op == kEmbedding) h.addWeight({8, 8}, 1, std::string(8 * 8 * 4, '\0'));
    // Transpose is given a rank-3 perm swapping the last two axes.
    if (op == kTranspose) setList(h.layer().attrs, "perm", {0, 2, 1});
    nolktest::LogCapture log;
    const nolkllm::Operator* created = h.create(op);
    // Either refusal counts: no operator at all, or one marked invalid.
    EXPECT_TRUE(created == nullptr || !created->valid());
    // Whichever way create refuses, the error must name the shared memory block.
    EXPECT_TRUE(log.containsError("shares its memory block with input")) << log.dump();
  }
}

}  // namespace
