// Layers driving one operator each, the operator base's copies of the runtime, framework ids and
// layer descriptions.
#include "inference/core/layer.h"

#include <gtest/gtest.h>

#include <memory>

#include "inference/core/container.h"
#include "tests/inference/core/fake_runtime.h"
#include "tests/support/log_capture.h"

namespace {

using nolkllm::FeatureMap;
using nolkllm::Layer;
using nolkllm::LayerInfo;
using nolktest::FakeOperator;
using nolktest::FakeRuntime;

// Only the five exact lowercase names map to 0 through 4. Any change of case, a prefix, an extra
// trailing space, the empty string or another framework gives -1.
TEST(FrameworkId, ExactCaseSensitiveNames) {
  struct Case {
    const char* name;
    int id;
  };
  const Case cases[] = {
      {"tensorflow", 0}, {"caffe", 1}, {"pytorch", 2}, {"onnx", 3},  {"tflite", 4},  {"ONNX", -1},
      {"Caffe", -1},     {"", -1},     {"onnx ", -1},  {"tf", -1},   {"tflitE", -1}, {"tensorflo", -1},
      {"keras", -1},     {"pytorc", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(nolkllm::getFrameworkId(c.name), c.id) << c.name;
}

// The description carries id 7, which the creation-failure message quotes, and one input and one
// output map that the runtime should receive unchanged.
LayerInfo describe(FeatureMap* in, FeatureMap* out) {
  LayerInfo info;
  info.name = "conv";
  info.type = "Convolution";
  info.id = 7;
  info.inputs = {in};
  info.outputs = {out};
  return info;
}

// Constructing a layer calls the runtime's create once with the description's lists. Validity
// comes from the operator, and resize, forward and reserved return the operator's answers.
TEST(Layer, TakesItsOperatorFromTheRuntime) {
  FeatureMap in({"in", 0, {1, 3, 4, 4}, 0}, 4);
  FeatureMap out({"out", 7, {1, 3, 4, 4}, 0}, 4);
  FakeRuntime runtime;
  runtime.op_result = 0;
  Layer layer(&runtime, describe(&in, &out));
  EXPECT_TRUE(layer.valid());
  EXPECT_EQ(layer.name(), "conv");
  EXPECT_EQ(layer.id(), 7);
  EXPECT_EQ(runtime.calls, std::vector<std::string>{"create conv"});
  EXPECT_EQ(runtime.seen_inputs, std::vector<FeatureMap*>{&in});
  EXPECT_EQ(runtime.seen_outputs, std::vector<FeatureMap*>{&out});
  EXPECT_EQ(layer.resize(), 0);
  EXPECT_EQ(layer.forward(), 0);
  EXPECT_EQ(layer.reserved(), 0);
}

TEST(Layer, ForwardsTheOperatorsResults) {
  FakeRuntime runtime;
  runtime.op_result = -4;
  // A default description still gets an operator, so only the operator's result matters here.
  Layer layer(&runtime, LayerInfo());
  EXPECT_EQ(layer.resize(), -4);
  EXPECT_EQ(layer.forward(), -4);
}

// With no runtime there is no operator and no log line. Every call that needs the operator answers
// -2.
TEST(Layer, WithoutARuntimeIsInvalidAndSilent) {
  nolktest::LogCapture log;
  Layer layer(nullptr, describe(nullptr, nullptr));
  EXPECT_FALSE(layer.valid());
  EXPECT_EQ(layer.op(), nullptr);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(layer.resize(), -2);
  EXPECT_EQ(layer.forward(), -2);
}

// A runtime that returns no operator makes the constructor log once, naming the layer id. Later
// calls answer -2 without logging again.
TEST(Layer, WithoutAnOperatorLogsOnceAndAnswersMinusTwo) {
  FakeRuntime runtime;
  runtime.make = FakeRuntime::Make::kNull;
  nolktest::LogCapture log;
  Layer layer(&runtime, describe(nullptr, nullptr));
  EXPECT_FALSE(layer.valid());
  EXPECT_EQ(layer.resize(), -2);
  EXPECT_EQ(layer.forward(), -2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "File: inference/core/layer.cpp, Func: Layer() --- Create layer 7 failed.");
}

// An operator that reports itself invalid is still kept by the layer, with no log line. The layer
// deletes it when the layer goes: destroyed stays 0 inside the block and is 1 after it.
TEST(Layer, AnInvalidOperatorIsHeldAndFreedWithTheLayer) {
  FakeRuntime runtime;
  runtime.make = FakeRuntime::Make::kInvalid;
  {
    nolktest::LogCapture log;
    Layer layer(&runtime, describe(nullptr, nullptr));
    EXPECT_FALSE(layer.valid());
    EXPECT_NE(layer.op(), nullptr);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(runtime.destroyed, 0);
  }
  EXPECT_EQ(runtime.destroyed, 1);
}

// The operator base copies the runtime's format, type, dotprod flag and framework id when it is
// constructed. Setting the runtime's fields first is therefore what the accessors see.
TEST(Operator, CopiesTheRuntimeSettings) {
  FakeRuntime runtime;
  runtime.framework_id_ = 3;
  runtime.data_format_ = 1;
  runtime.data_type_ = 6;
  runtime.neon_dotprod_ = true;
  FakeOperator op(&runtime, true, 0, 0, nullptr);
  EXPECT_EQ(op.frameworkId(), 3);
  EXPECT_EQ(op.dataFormat(), 1);
  EXPECT_EQ(op.dataType(), 6);
  EXPECT_TRUE(op.dotprod());
  // Nothing here sets an op index, so it stays 0.
  EXPECT_EQ(op.opIndex(), 0);
  EXPECT_EQ(op.buffer(), runtime.intermediateBuffer());
}

// With no runtime the base falls back to -1 for the framework and 0 or false elsewhere. With no
// buffer, the 16 scratch bytes are never requested.
TEST(Operator, DefaultsWithoutARuntime) {
  FakeOperator op(nullptr, false, 16, 0, nullptr);
  EXPECT_EQ(op.frameworkId(), -1);
  EXPECT_EQ(op.dataFormat(), 0);
  EXPECT_EQ(op.dataType(), 0);
  EXPECT_FALSE(op.dotprod());
  EXPECT_EQ(op.opIndex(), 0);
  EXPECT_EQ(op.buffer(), nullptr);
  EXPECT_FALSE(op.valid());
}

// Layers built while the runtime's buffer plans receive their scratch when planning finishes, and lose
// it when the buffer is released; create/release cycles run clean under the sanitizer build.
TEST(Layer, OperatorsReceiveScratchFromTheRuntimesBuffer) {
  // Layers built between start and finish have their scratch requests planned. Each 20-byte
  // request is rounded to 32, so three layers need 96 bytes.
  FakeRuntime runtime;
  runtime.scratch_bytes = 20;
  // Three full create, finish and release cycles catch state left over between plans. The layers
  // themselves are dropped only after the release.
  for (int cycle = 0; cycle < 3; ++cycle) {
    runtime.intermediateBuffer()->startRequestMemory();
    std::vector<std::shared_ptr<Layer>> layers;
    for (int i = 0; i < 3; ++i) layers.push_back(std::make_shared<Layer>(&runtime, LayerInfo()));
    ASSERT_TRUE(runtime.intermediateBuffer()->finishRequestMemory());
    EXPECT_EQ(runtime.intermediateBuffer()->chunkSize(), 96u);
    for (const auto& layer : layers) {
      auto* op = static_cast<FakeOperator*>(layer->op().get());
      ASSERT_NE(op->scratch_, nullptr);
      // Byte 19 is the last of the 20 bytes requested, so this write stays inside each operator's
      // region.
      static_cast<char*>(op->scratch_)[19] = 1;  // within the region
    }
    runtime.intermediateBuffer()->releaseAllBuffer();
    // The release reaches into each operator and clears the field the buffer filled.
    for (const auto& layer : layers) EXPECT_EQ(static_cast<FakeOperator*>(layer->op().get())->scratch_, nullptr);
  }
}

TEST(LayerInfo, CopiesByValueAndSurvivesSelfAssignment) {
  FeatureMap out({"out", 1, {1}, 0}, 1);
  LayerInfo info = describe(nullptr, &out);
  info.input_ids = {0, 1};
  info.output_ids = {2};
  info.op_type = 120;
  LayerInfo copy(info);
  EXPECT_EQ(copy.name, "conv");
  EXPECT_EQ(copy.outputs, std::vector<FeatureMap*>{&out});
  EXPECT_EQ(copy.input_ids, (std::vector<int32_t>{0, 1}));
  LayerInfo& self = copy;
  // Assigning a LayerInfo to itself must keep every field, strings and vectors included.
  copy = self;
  EXPECT_EQ(copy.name, "conv");
  EXPECT_EQ(copy.type, "Convolution");
  EXPECT_EQ(copy.op_type, 120);
  EXPECT_EQ(copy.id, 7);
  EXPECT_EQ(copy.output_ids, std::vector<int32_t>{2});
}

}  // namespace
