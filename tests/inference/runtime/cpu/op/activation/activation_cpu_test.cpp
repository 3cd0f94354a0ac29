// Activation (op 100) through the classic operator harness: raw NC4HW4 blocks in and out for every
// code, the codes the kernel refuses, the data types the family has no leaf for, and a layer without
// its parameter table.
#include <gtest/gtest.h>

#include <vector>

#include "base/log/nolk_log.h"
#include "reference/activation_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kActivation = 100;

ClassicModel activationModel(int code, const std::vector<int32_t>& shape, bool with_param = true) {
  ClassicLayer op;
  op.name = "act";
  op.type = "Activation";
  op.op_type = kActivation;
  op.outputs = {shape};
  if (with_param) {
    op.param = [code](flatbuffers::FlatBufferBuilder& fbb) {
      return nolkllm::lite::CreateActivationParam(fbb, static_cast<uint8_t>(code)).Union();
    };
  }
  return nolktest::oneLayerModel({shape}, op);
}

std::vector<float> values(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 13 % 31) - 15) * 0.43f;
  return v;
}

class ActivationCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Three channels leave one padding lane per pixel; the output block is compared whole, padding lanes
// included (they hold the activated zero padding of the input block), and nothing past it is written.
TEST_F(ActivationCPU, EveryCodeOnRawBlocks) {
  const std::vector<int> dims = {1, 3, 2, 3};
  for (int code : {0, 1, 2, 4, 5, 6, 7, 8, 13, 255}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "code " << code << ", threads " << threads);
      ClassicOpHarness h(activationModel(code, {1, 3, 2, 3}), {threads});
      ASSERT_EQ(h.status(), 0);
      const std::vector<float> block = nolktest::toBlocked(values(18), dims, 4);
      ASSERT_TRUE(h.setInput("data", dims, block));
      ASSERT_TRUE(h.forward());
      const std::vector<float> out = h.output<float>("act");
      ASSERT_EQ(out.size(), block.size());
      const int effective = code > 12 ? 0 : code;  // codes above 12 read as 0: identity
      for (size_t i = 0; i < out.size(); ++i) {
        const double want = nolkref::activationReference(effective, block[i]);
        EXPECT_NEAR(out[i], want, nolkref::activationTolerance(effective, want)) << i;
      }
      EXPECT_TRUE(h.guardIntact("act"));
    }
  }
}

// The output's element count rounds the channels up to 4 only in NC4HW4; a shape without all four
// dimensions logs each missing one and counts it as 0.
TEST_F(ActivationCPU, ElementCountFollowsTheLayout) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    uint8_t format;  // lite code
    std::vector<int32_t> shape;
    int count;
    std::vector<int> dims;
    int dim_errors;
  };
  const Case cases[] = {{2, {2, 3, 2, 3}, 2 * 4 * 6, {2, 3, 2, 3}, 0},
                        {0, {2, 3, 2, 3}, 2 * 3 * 6, {2, 3, 2, 3}, 0},
                        {2, {2, 3, 5}, 0, {2, 3, 5, 0}, 1}};
  for (const Case& c : cases) {
    ClassicModel model = activationModel(1, c.shape);
    model.data_format = c.format;
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    ASSERT_EQ(h.status(), 0);
    const nolkllm::FeatureMap* out = h.feature("act");
    EXPECT_EQ(out->count_, c.count);
    EXPECT_EQ(out->dims_, c.dims);
    EXPECT_EQ(log.count("Func: dim() --- Dim index: 3 out of bound."), c.dim_errors) << log.dump();
  }
}

// The codes the kernel does not compute refuse the layer, with the kernel's own message.
TEST_F(ActivationCPU, CodesTheKernelRefusesAreRefusedAtCreation) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    int code;
    const char* message;
  };
  const Case cases[] = {{3, "Func: preluIntrinsic() --- Prelu_c data is nullptr"},
                        {9, "Func: doActivation() --- doActivation not support 9 type"},
                        {12, "Func: doActivation() --- doActivation not support 12 type"}};
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    ClassicOpHarness h(activationModel(c.code, {1, 4, 1, 2}));
    EXPECT_EQ(h.status(), 301) << c.code;
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

TEST_F(ActivationCPU, RefusedAtCreation) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    uint8_t data_type;  // lite code
    bool with_param;
    const char* message;
  };
  const char* prefix = "File: inference/runtime/cpu/op/activation_cpu, Func: create() --- ";
  const Case cases[] = {
      {"int8", 1, true, "ActivationCPUCreator do not support 6 type yet."},
      {"fp16", 9, true, "ActivationCPUCreator do not support 2 type yet."},
      {"no parameter table", 4, false, "ActivationCPUCreator: the layer has no parameter table."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicModel model = activationModel(1, {1, 4, 1, 2}, c.with_param);
    model.data_type = c.data_type;
    if (c.data_type == 1) model.quantised(1, 0.1f, 0);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(std::string(prefix) + c.message), 1) << log.dump();
    EXPECT_TRUE(log.contains("Create layer [act] failed.")) << log.dump();
  }
}

}  // namespace
