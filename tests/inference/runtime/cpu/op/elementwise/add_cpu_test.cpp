// Add (op 13), fp32: NCHW and NC4HW4 against the double reference for the activation codes, batch
// changes, and the shapes and layers it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

// Inputs are given one at a time, so a resize accepts shapes that differ; the forward refuses them with
// -2 and leaves the output untouched, and runs once the other input agrees.
TEST_F(AddCPU, DifferentShapesFailTheForward) {
  *nolkllm::getLogLevel() = 4;
  const char* message =
      "File: cmake/../inference/runtime/cpu/arm/fp32/add_cpu_fp32, Func: forward() --- AddCPUFP32: the shapes of "
      "input feature maps are different! Received input shapes: (1, 3, 4, 4) and (1, 3, 4, 5)";
  ClassicOpHarness h(addModel(0, {1, 3, 4, 5}, {1, 3, 4, 5}, 2));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data0", {1, 3, 4, 4}, std::vector<float>(64, 1.0f)));
  nolktest::LogCapture log;
  EXPECT_FALSE(h.forward());
  EXPECT_EQ(h.op("add")->forward(), -2);
  EXPECT_EQ(log.count(message), 2) << log.dump();
  const std::vector<float> out = h.output<float>("add");
  const auto untouched = [](float v) {
    uint8_t bytes[sizeof(float)];
    std::memcpy(bytes, &v, sizeof v);
    return std::all_of(bytes, bytes + sizeof v, [](uint8_t b) { return b == ClassicOpHarness::kSentinel; });
  };
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), untouched));
  ASSERT_TRUE(h.setInput("data1", {1, 3, 4, 4}, std::vector<float>(64, 2.0f)));
  ASSERT_TRUE(h.forward());
  EXPECT_EQ(h.output<float>("add"), std::vector<float>(64, 3.0f));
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
