// Transpose (LLM op 29): the two supported perms through the runtime, its failure modes, and the fp16
// refusal.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/llm_op_harness/llm_op_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"

namespace {

// The operator code that every h.create call in these tests passes to the harness.
constexpr int kTranspose = 29;
// Prefix of the constructor and creator messages; the exact-text checks below append the function
// and message to it.
constexpr const char* kFamilyFile = "File: inference/runtime/cpu/llm_op/transpose_llm_cpu.cpp";
// Prefix of the fp32 leaf's forward-time size error, used only in the forward-failure cases.
constexpr const char* kLeafFile = "File: inference/runtime/cpu/arm/llm_fp32/transpose_llm_cpu_fp32.cpp";

// Appends each entry to the layer's "perm" list attribute, creating the attribute if it is absent;
// an empty perm leaves an empty list, and a second call on the same harness would add to the
// entries already there.
void setPerm(nolktest::LLMOpHarness& h, const std::vector<int>& perm) {
  auto* list = h.layer().attrs["perm"].mutable_list_value();
  for (int p : perm) list->add_ints(p);
}

TEST(TransposeLLMCPU, PermutesByBothSupportedPerms) {
  struct Case {
    std::vector<int> perm;
    std::vector<int> in_shape;
  };
  const Case cases[] = {
      {{0, 2, 1, 3}, {1, 5, 4, 8}},  {{0, 2, 1, 3}, {2, 9, 3, 7}}, {{0, 2, 3, 1}, {1, 9, 2, 8}},
      {{0, 2, 3, 1}, {3, 17, 4, 4}}, {{0, 2, 3, 1}, {2, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.perm) + " " + testing::PrintToString(c.in_shape));
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput(c.in_shape);
    // The output starts with placeholder dims; the assertion after run expects the runtime to
    // replace them with the permuted input shape.
    nolkllm::FeatureMap* out = h.addOutput({1, 1, 1, 1});
    setPerm(h, c.perm);
    ASSERT_NE(h.create(kTranspose), nullptr);
    ASSERT_TRUE(h.op()->valid());
    const int* d = c.in_shape.data();
    // Each input value is its own flat index, so every output value names the input position it
    // was copied from.
    std::vector<float> x(static_cast<size_t>(d[0]) * d[1] * d[2] * d[3]);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    h.setInput(in, x);
    ASSERT_EQ(h.run(), 0);
    std::vector<int> want_shape(4);
    // Output axis i has the length of input axis perm[i]; for perm {0, 2, 3, 1} and input {1, 9,
    // 2, 8} this gives {1, 2, 8, 9}.
    for (int i = 0; i < 4; ++i) want_shape[i] = d[c.perm[i]];
    ASSERT_EQ(out->dims_, want_shape);
    const std::vector<float> y = h.read<float>(out);
    const int* o = want_shape.data();
    for (int a = 0; a < o[0]; ++a)
      for (int b = 0; b < o[1]; ++b)
        for (int e = 0; e < o[2]; ++e)
          for (int f = 0; f < o[3]; ++f) {
            int idx[4];  // the input index of output (a, b, e, f)
            const int out_idx[4] = {a, b, e, f};
            // Inverts the permutation: output axis i reads input axis perm[i], so the input index
            // along perm[i] is out_idx[i]; for perm {0, 2, 1, 3}, output (a, b, e, f) reads input
            // (a, e, b, f).
            for (int i = 0; i < 4; ++i) idx[c.perm[i]] = out_idx[i];
            // Row-major offset in the input shape; the next line flattens the output position in
            // the permuted shape the same way.
            const size_t src = ((static_cast<size_t>(idx[0]) * d[1] + idx[1]) * d[2] + idx[2]) * d[3] + idx[3];
            const size_t dst = ((static_cast<size_t>(a) * o[1] + b) * o[2] + e) * o[3] + f;
            ASSERT_EQ(y[dst], x[src]) << a << " " << b << " " << e << " " << f;
          }
  }
}

// A perm with 0, 1 or 5 entries still yields an operator, but it is marked invalid and logs
// exactly one line that quotes the size.
TEST(TransposeLLMCPU, AnIllegalPermSizeMakesTheOperatorInvalid) {
  for (const std::vector<int>& perm : {std::vector<int>{}, {0}, {0, 1, 2, 3, 4}}) {
    SCOPED_TRACE(testing::PrintToString(perm));
    nolktest::LLMOpHarness h(1);
    h.addInput({1, 2, 3, 4});
    h.addOutput({1, 3, 2, 4});
    setPerm(h, perm);
    // The capture starts just before create, so the single expected line comes from construction
    // alone.
    nolktest::LogCapture log;
    ASSERT_NE(h.create(kTranspose), nullptr);
    EXPECT_FALSE(h.op()->valid());
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, std::string(kFamilyFile) +
                                       ", Func: TransposeLLMCPU() --- TransposeLLMCPU with illegal perm size of " +
                                       std::to_string(perm.size()));
  }
}

TEST(TransposeLLMCPU, PermsThatDoNotFitOrAreUnsupportedFailForward) {
  const std::string size_error =
      std::string(kLeafFile) +
      ", Func: forward() --- TranposeLLMCPUFP32's perm size is not consistent with bottom or top dimSize";
  const std::string unsupported =
      "TransposeLLMCPUFP32 perm is not consistent with bottom and top shape OR perm not supported.";
  struct Case {
    std::vector<int> perm;
    bool stale_input;  // the input changes shape after resize
    std::string message;
  };
  const Case cases[] = {
      {{0, 2, 1}, false, size_error},  // a 3-entry perm: the output is left with rank 0
      {{1, 0}, false, size_error},
      {{0, 1, 3, 2}, false, size_error},  // unsupported: resize gives the empty shape
      {{0, 2, 1, 3}, true, unsupported},  // the output no longer fits the input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.perm));
    nolktest::LLMOpHarness h(1);
    nolkllm::FeatureMap* in = h.addInput({1, 2, 3, 4});
    h.addOutput({1, 3, 2, 4});
    setPerm(h, c.perm);
    ASSERT_NE(h.create(kTranspose), nullptr);
    // These perms pass creation and resize; the failure shows up only at forward time.
    ASSERT_TRUE(h.op()->valid());
    ASSERT_EQ(h.resize(), 0);
    // After resize the output was sized for {1, 2, 3, 4}; the input now reads {1, 3, 3, 4}, so
    // under perm {0, 2, 1, 3} the output shape no longer matches.
    if (c.stale_input) in->dims_ = {1, 3, 3, 4};
    nolktest::NolkLogLevel debug(1);
    nolktest::LogCapture log;
    // All four cases fail forward with -2; the check only requires the expected message to appear
    // somewhere in the captured log.
    EXPECT_EQ(h.forward(), -2);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(TransposeLLMCPU, OnlyAFp32NetHasATransposeCreator) {
  // Only type 1 yields an operator; for the other three types, create returns null and logs one
  // line naming the type number.
  for (int data_type : {1, 2, 3, 6}) {
    SCOPED_TRACE(data_type);
    nolktest::LLMOpHarness h(data_type);
    h.addInput({1, 2, 3, 4});
    h.addOutput({1, 3, 2, 4});
    setPerm(h, {0, 2, 1, 3});
    nolktest::LogCapture log;
    nolkllm::Operator* op = h.create(kTranspose);
    // The fp32 case only checks that an operator exists and skips the log checks.
    if (data_type == 1) {
      EXPECT_NE(op, nullptr);
      continue;
    }
    EXPECT_EQ(op, nullptr);
    ASSERT_EQ(log.lines().size(), 1u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, std::string(kFamilyFile) +
                                       ", Func: create() --- TransposeLLMCPUCreator do not support " +
                                       std::to_string(data_type) + " type yet.");
  }
}

}  // namespace
