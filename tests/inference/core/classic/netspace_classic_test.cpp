// The classic net space over a spy runtime: graph inputs and outputs, which layers exist, the runtime
// fallback, the forward bracket, the whole-graph device and resizing without reallocation.
#include <gtest/gtest.h>

#include <memory>

#include "inference/core/intermediate_buffer.h"
#include "inference/core/mem_block.h"
#include "inference/core/net.h"
#include "inference/core/netspace.h"
#include "tests/inference/core/classic/classic_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using classictest::lastSpy;
using nolktest::LiteLayerDef;
using nolktest::LiteModelBuilder;

// data -> conv -> head, output layer 2.
LiteModelBuilder& threeLayerNet(LiteModelBuilder& b) {
  classictest::twoLayerNet(b).outputIds({2});
  LiteLayerDef head;
  head.name = "head";
  head.type = "Softmax";
  head.id = 2;
  head.bottom_name = {"conv"};
  head.bottom_index = {0};
  head.input_ids = {1};
  head.outputs = {{1, 2, 4, 4}};
  return b.addLayer(head);
}

struct Built {
  std::vector<uint8_t> model;
  nolkllm::BuildRecord record;
  std::unique_ptr<nolkllm::NetSpace> net{new nolkllm::NetSpace()};
  bool ok = false;
};

void build(Built& b, std::vector<uint8_t> model, uint32_t device = 6,
           std::map<std::string, int> results = {}, int graph_result = 0) {
  classictest::registerSpyRuntime();
  classictest::setSpyResults(std::move(results), graph_result);
  b.model = std::move(model);
  b.record = classictest::record(device);
  nolkllm::NetInfo info;
  ASSERT_EQ(nolkllm::createClassicNetInfo(b.model.data(), static_cast<int>(b.model.size()), info, b.record), 0);
  b.ok = b.net->init(info, b.record) && b.net->initialized();
}

std::vector<uint8_t> threeLayerModel() {
  LiteModelBuilder b;
  return threeLayerNet(b).finish();
}

TEST(ClassicNetSpace, InitBuildsInputsOutputsAndLayers) {
  Built b;
  build(b, threeLayerModel());
  ASSERT_TRUE(b.ok);
  nolkllm::FeatureMap* in = b.net->getInputTensor("data");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->dims_, (std::vector<int>{1, 3, 4, 4}));
  EXPECT_NE(b.net->getOutputTensor("head"), nullptr);
  // The data input layer of the graph gets no layer off the whole-graph device.
  EXPECT_EQ(lastSpy()->created, (std::vector<std::string>{"conv", "head"}));
  // One resize pass during init, while the scratch memory is planned.
  EXPECT_EQ(lastSpy()->counts.planned_resizes, 2);
  nolktest::LogCapture log;
  EXPECT_EQ(b.net->getInputTensor("nope"), nullptr);
  EXPECT_TRUE(log.contains("Cannot found input: [nope] in graph")) << log.dump();
}

TEST(ClassicNetSpace, DataInputLayers) {
  // On the whole-graph device every description gets a layer.
  {
    Built b;
    build(b, threeLayerModel(), 5);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(lastSpy()->created, (std::vector<std::string>{"data", "conv", "head"}));
  }
  // A DataInput layer that is no graph input gets a layer on the CPU path too.
  {
    LiteModelBuilder m;
    threeLayerNet(m);
    LiteLayerDef extra;
    extra.name = "side";
    extra.type = "DataInput";
    extra.id = 3;
    extra.outputs = {{1, 1, 1, 1}};
    m.addLayer(extra);
    Built b;
    build(b, m.finish());
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(lastSpy()->created, (std::vector<std::string>{"conv", "head", "side"}));
  }
}

TEST(ClassicNetSpace, DuplicateInputNamesFailInit) {
  LiteModelBuilder m;
  threeLayerNet(m).inputIds({0, 3});
  LiteLayerDef twin;
  twin.name = "data";
  twin.type = "DataInput";
  twin.id = 3;
  twin.outputs = {{1, 1, 1, 1}};
  m.addLayer(twin);
  nolktest::LogCapture log;
  Built b;
  build(b, m.finish());
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(log.contains("Insert input feature: data failed.")) << log.dump();
}

TEST(ClassicNetSpace, InputIdOutsideTheLayersFailsInit) {
  const struct {
    bool input;
    const char* message;
  } cases[] = {{true, "Input layer 9 does not exist or has no output."}, {false, "Output layer 9 does not exist."}};
  for (const auto& c : cases) {
    LiteModelBuilder m;
    threeLayerNet(m);
    if (c.input) m.inputIds({9});
    else m.outputIds({9});
    nolktest::LogCapture log;
    Built b;
    build(b, m.finish());
    EXPECT_FALSE(b.ok) << c.message;
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

TEST(ClassicNetSpace, SecondLayerFailingEndsForwardInsideTheBracket) {
  Built b;
  build(b, threeLayerModel(), 6, {{"conv", 0}, {"head", -1}});
  ASSERT_TRUE(b.ok);
  EXPECT_FALSE(b.net->forward());
  EXPECT_EQ(lastSpy()->begins, 1);
  EXPECT_EQ(lastSpy()->ends, 1);
  EXPECT_EQ(lastSpy()->counts.forwards, (std::vector<std::string>{"conv", "head"}));
  // Each layer is timed, the failing one too.
  EXPECT_EQ(lastSpy()->layer_events, (std::vector<std::string>{"begin conv", "end conv", "begin head", "end head"}));
}

TEST(ClassicNetSpace, WholeGraphDevice) {
  Built b;
  build(b, threeLayerModel(), 5, {}, 0);
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(b.net->forward());
  EXPECT_EQ(lastSpy()->graph_runs, 1);
  EXPECT_TRUE(lastSpy()->counts.forwards.empty());
  // A failed graph run is a failed forward.
  lastSpy()->graph_result = -1;
  EXPECT_FALSE(b.net->forward());

  // No graph inputs, or no graph outputs.
  for (bool inputs : {false, true}) {
    LiteModelBuilder m;
    threeLayerNet(m);
    if (inputs) m.outputIds({});
    else m.inputIds({});
    Built empty;
    build(empty, m.finish(), 5);
    ASSERT_TRUE(empty.ok);
    nolktest::LogCapture log;
    EXPECT_FALSE(empty.net->forward());
    EXPECT_TRUE(log.contains(inputs ? "Output feature size = 0." : "Input feature size = 0.")) << log.dump();
  }
}

// A failed resize puts the shapes and block sizes back and sets the layers up for them again; a layer
// that refuses those too leaves the operators without scratch memory: nothing runs until a resize
// succeeds.
TEST(ClassicNetSpace, FailedResizeRefusesForwardUntilAResizeSucceeds) {
  Built b;
  build(b, threeLayerModel());
  ASSERT_TRUE(b.ok);
  nolkllm::FeatureMap* in = b.net->getInputTensor("data");
  std::vector<int> block_sizes;
  for (const nolkllm::MemBlock* block : b.net->memBlockSet()->find(nolkllm::NOLK_ARM_CPU)) block_sizes.push_back(block->size_);
  lastSpy()->counts.resize_failures = {"head"};
  nolktest::LogCapture log;
  EXPECT_FALSE(b.net->resizeMemBlock(in, {1, 3, 8, 8}, true));
  EXPECT_EQ(log.count("layer: head resize failed."), 2) << log.dump();
  EXPECT_EQ(in->dims_, (std::vector<int>{1, 3, 4, 4}));
  EXPECT_EQ(in->count_, 48);
  std::vector<int> sizes_after;
  for (const nolkllm::MemBlock* block : b.net->memBlockSet()->find(nolkllm::NOLK_ARM_CPU)) sizes_after.push_back(block->size_);
  EXPECT_EQ(sizes_after, block_sizes);
  EXPECT_EQ(lastSpy()->intermediateBuffer()->chunk(), nullptr);
  EXPECT_FALSE(b.net->forward());
  EXPECT_TRUE(lastSpy()->counts.forwards.empty());
  lastSpy()->counts.resize_failures.clear();
  ASSERT_TRUE(b.net->resizeMemBlock(in, {1, 3, 8, 8}, true));
  EXPECT_TRUE(b.net->forward());
}

// A model that is not kept is released at the end of init; a kept one stays with the reader.
TEST(ClassicNetSpace, ModelNotKeptIsReleasedAfterInit) {
  for (bool keep : {false, true}) {
    Built b;
    classictest::registerSpyRuntime();
    b.model = threeLayerModel();
    b.record = classictest::record(6);
    b.record.runtime_config.keep_model = keep;
    nolkllm::NetInfo info;
    ASSERT_EQ(nolkllm::createClassicNetInfo(b.model.data(), static_cast<int>(b.model.size()), info, b.record), 0);
    ASSERT_TRUE(b.net->init(info, b.record));
    EXPECT_EQ(b.net->fileReader() != nullptr, keep);
  }
}

TEST(ClassicNetSpace, ResizeWithoutReallocationKeepsTheScratchPlan) {
  Built b;
  build(b, threeLayerModel());
  ASSERT_TRUE(b.ok);
  nolkllm::FeatureMap* in = b.net->getInputTensor("data");
  nolkllm::IntermediateBuffer* buffer = lastSpy()->intermediateBuffer();
  const void* chunk = buffer->chunk();
  const int allocs = lastSpy()->allocs;
  const int resizes = lastSpy()->counts.resizes;
  ASSERT_TRUE(b.net->resizeMemBlock(in, {1, 3, 2, 2}, false));
  EXPECT_EQ(in->count_, 12);
  EXPECT_EQ(lastSpy()->counts.resizes, resizes + 2);
  EXPECT_EQ(lastSpy()->counts.planned_resizes, 2);
  EXPECT_EQ(buffer->chunk(), chunk);
  EXPECT_FALSE(lastSpy()->alloc_enabled_);
  EXPECT_EQ(lastSpy()->allocs, allocs + 1);
  // With reallocation the scratch is planned again and block allocation is on.
  ASSERT_TRUE(b.net->resizeMemBlock(in, {}, true));
  EXPECT_EQ(in->count_, 1);
  EXPECT_EQ(lastSpy()->counts.planned_resizes, 4);
  EXPECT_TRUE(lastSpy()->alloc_enabled_);
}

TEST(ClassicNetSpace, NoRuntimeForTheDeviceFallsBackOnceToTheCpu) {
  // Device 3 has no runtime: the description already falls back, so init sees device 0. Init itself
  // falls back when the record still names a device without a runtime.
  Built b;
  classictest::registerSpyRuntime();
  b.model = threeLayerModel();
  b.record = classictest::record(0);
  nolkllm::NetInfo info;
  ASSERT_EQ(nolkllm::createClassicNetInfo(b.model.data(), static_cast<int>(b.model.size()), info, b.record), 0);
  b.record.device_type = 3;
  nolktest::LogCapture log;
  b.net->init(info, b.record);  // the CPU has no operators for these layers
  EXPECT_EQ(log.count("Create runtime failed, use NOLK_ARM_CPU instead."), 1) << log.dump();
  EXPECT_EQ(b.record.device_type, 0u);
}

TEST(ClassicNetSpace, BeforeInit) {
  nolkllm::NetSpace net;
  nolktest::LogCapture log;
  EXPECT_EQ(net.getInputTensor("data"), nullptr);
  EXPECT_FALSE(net.forward());
  EXPECT_EQ(log.count("NetSpace invalid!"), 2) << log.dump();
}

}  // namespace
