// Add (op 13), fp32: NCHW and NC4HW4 against the double reference for the activation codes, batch
// changes, and the shapes and layers it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/activation_reference.h"
#include "tests/support/classic_fixture/fp32_op_run.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

ClassicModel addModel(int code, const std::vector<int32_t>& a, const std::vector<int32_t>& b, uint8_t format) {
  ClassicLayer op;
  op.name = "add";
  op.type = "Add";
  op.op_type = 13;
  op.outputs = {a};
  op.param = [code](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateAddParam(fbb, static_cast<uint8_t>(code)).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({a, b}, op);
  model.data_format = format;
  return model;
}

class AddCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Five channels leave padding lanes in NC4HW4; codes 1 and 2 apply ReLU and ReLU6 to the sum, code 4
// (like every other code) is not applied. Batches of one and two images.
TEST_F(AddCPU, MatchesTheReferenceInBothLayouts) {
  for (uint8_t format : {uint8_t{2}, uint8_t{0}}) {
    for (int code : {0, 1, 2, 4}) {
      for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "format " << int(format) << ", code " << code << ", threads " << threads);
        for (int n : {1, 2}) {
          ClassicOpHarness h(addModel(code, {n, 5, 3, 3}, {n, 5, 3, 3}, format), {threads});
          ASSERT_EQ(h.status(), 0);
          const std::vector<int> dims = {n, 5, 3, 3};
          const size_t count = nolktest::elementsOf(dims);
          const std::vector<float> a = nolktest::testValues(count, n), b = nolktest::testValues(count, n + 7);
          const auto run = nolktest::runFp32(h, {{"data0", dims, a}, {"data1", dims, b}}, "add", format == 2 ? 4 : 1);
          ASSERT_TRUE(run.ok);
          EXPECT_TRUE(run.guard_intact);
          ASSERT_EQ(run.nchw.size(), count);
          const int applied = code == 1 || code == 2 ? code : 0;
          for (size_t i = 0; i < count; ++i) {
            const double want = nolkref::activationReference(applied, static_cast<double>(a[i]) + b[i]);
            ASSERT_NEAR(run.nchw[i], want, 1e-6 * std::max(1.0, std::abs(want))) << i;
          }
        }
      }
    }
  }
}

TEST_F(AddCPU, DifferentShapesAreRefusedInResize) {
  *nolkllm::getLogLevel() = 4;
  const char* message =
      "Func: resize() --- AddCPUFP32: the shapes of input feature maps are different! Received input shapes: "
      "(1, 3, 4, 4) and (1, 3, 4, 5)";
  {
    nolktest::LogCapture log;
    ClassicOpHarness h(addModel(0, {1, 3, 4, 4}, {1, 3, 4, 5}, 2));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(message), 1) << log.dump();
  }
  // A later input shape that no longer matches the other input is refused, and the net does not run.
  ClassicOpHarness h(addModel(0, {1, 3, 4, 5}, {1, 3, 4, 5}, 2));
  ASSERT_EQ(h.status(), 0);
  nolktest::LogCapture log;
  EXPECT_FALSE(h.setInput("data0", {1, 3, 4, 4}, std::vector<float>(64, 1.0f)));
  EXPECT_EQ(log.count(message), 1) << log.dump();
  EXPECT_FALSE(h.forward());
}

TEST_F(AddCPU, OneInputIsRefusedAtCreation) {
  *nolkllm::getLogLevel() = 4;
  ClassicLayer op;
  op.name = "add";
  op.op_type = 13;
  op.outputs = {{1, 4, 1, 1}};
  op.param = [](flatbuffers::FlatBufferBuilder& fbb) { return nolkllm::lite::CreateAddParam(fbb, 0).Union(); };
  nolktest::LogCapture log;
  ClassicOpHarness h(nolktest::oneLayerModel({{1, 4, 1, 1}}, op));
  EXPECT_EQ(h.status(), 301);
  EXPECT_EQ(log.count("AddCPU needs two inputs, got 1."), 1) << log.dump();
}

}  // namespace
