// Classic nets through the exported instance on the CPU runtime: a model given as bytes, as a path and
// as a container runs to the expected outputs; input shapes decide whether the blocks are reallocated;
// a failing layer, a refused model and a second build leave the instance in a sound state.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "base/log/nolk_log.h"
#include "tests/inference/nolk/classic/classic_models.h"
#include "tests/inference/nolk/classic/test_operators.h"
#include "tests/support/lite_model/container_writer.h"
#include "tests/support/lite_model/lite_model_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

using classictest::opCounts;
using nolkllm::NolkBuildConfig;
using classictest::classicModel;
using classictest::NetOptions;
using nolktest::LiteLayerDef;
using nolktest::LiteModelBuilder;

NolkBuildConfig bytesConfig(const std::vector<uint8_t>& model) {
  NolkBuildConfig config;
  config.model = model.data();
  config.model_size = static_cast<int>(model.size());
  config.output_format = "NCHW";
  config.data_type = 1;
  config.log_level = 4;
  config.num_threads = 1;
  return config;
}

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(i) - 3.0f;
  return v;
}

// Sets a ramp input of the given shape, runs, and checks out = 2 * (in + add), or in + 2 * add when the
// last layer adds the weight again.
void runAndCheck(NolkLLMInstance& instance, int n, int c, int h, int w, float add = 1.5f, bool doubled = true) {
  const std::vector<float> in = ramp(static_cast<size_t>(n * c * h * w));
  ASSERT_EQ(instance.setInput("data", in.data(), n, c, h, w, static_cast<int>(in.size() * 4)), 0);
  ASSERT_EQ(instance.forward(), 0);
  int on = 0, oc = 0, oh = 0, ow = 0;
  ASSERT_EQ(instance.getOutputShape("out", on, oc, oh, ow), 0);
  EXPECT_EQ(std::vector<int>({on, oc, oh, ow}), std::vector<int>({n, c, h, w}));
  std::vector<float> out(in.size(), -99.0f);
  ASSERT_EQ(instance.getOutput("out", out.data()), 0);
  for (size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], doubled ? 2.0f * (in[i] + add) : in[i] + 2.0f * add) << i;
}

struct OpCountsSnapshot {
  int resizes;
  int planned_resizes;
};

class ClassicInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    classictest::registerTestOperators();
    saved_level_ = *nolkllm::getLogLevel();
  }
  void TearDown() override { *nolkllm::getLogLevel() = saved_level_; }
  int saved_level_ = 3;
};

TEST_F(ClassicInstance, ModelAsBytesPathAndContainerRuns) {
  const std::vector<uint8_t> model = classicModel();
  const std::string payload(model.begin(), model.end());
  const std::string path = nolktest::writeScratchFile("classic_net.lite", payload);
  const std::string wrapped = nolktest::wrapContainer(payload);
  struct Case {
    const char* name;
    const void* model;
    int size;
    bool container;
    uint32_t device_type;
  };
  // Device 3 has no runtime: the build warns and runs on the CPU.
  const Case cases[] = {{"bytes", model.data(), static_cast<int>(model.size()), false, 0},
                        {"path", path.c_str(), 0, false, 0},
                        {"container", wrapped.data(), static_cast<int>(wrapped.size()), true, 0},
                        {"path, no runtime", path.c_str(), 0, false, 3},
                        {"container, no runtime", wrapped.data(), static_cast<int>(wrapped.size()), true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NolkBuildConfig config = bytesConfig(model);
    config.model = c.model;
    config.model_size = c.size;
    config.security_container = c.container;
    config.device_type = c.device_type;
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    runAndCheck(instance, 1, 3, 4, 4);
    runAndCheck(instance, 1, 3, 4, 4);
  }
}

// Plain bytes are not kept: the weights are copied, so the host may drop its model after the build.
TEST_F(ClassicInstance, PlainBytesMayGoAfterTheBuild) {
  std::vector<uint8_t> model = classicModel();
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  std::fill(model.begin(), model.end(), 0);
  model.clear();
  model.shrink_to_fit();
  runAndCheck(instance, 1, 3, 4, 4);
}

TEST_F(ClassicInstance, InputShapeDecidesTheReallocation) {
  const std::vector<uint8_t> model = classicModel();
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  struct Step {
    std::vector<int> shape;
    int resizes;          // layer resizes the call adds
    int planned_resizes;  // of which while scratch memory was planned again (reallocation)
  };
  const Step steps[] = {
      {{1, 3, 4, 4}, 0, 0},  // the planned shape: no resize
      {{1, 3, 4, 4}, 0, 0},
      {{1, 3, 2, 2}, 2, 0},  // smaller: resized without reallocation
      {{1, 3, 2, 2}, 0, 0},
      {{1, 3, 8, 8}, 2, 2},  // larger: reallocated
      {{2, 3, 4, 4}, 2, 0},  // same count as before: no reallocation
      {{1, 3, 4, 4}, 2, 0},
  };
  auto check = [&instance](const Step& s) {
    SCOPED_TRACE(::testing::PrintToString(s.shape));
    const OpCountsSnapshot before{opCounts().resizes, opCounts().planned_resizes};
    runAndCheck(instance, s.shape[0], s.shape[1], s.shape[2], s.shape[3]);
    EXPECT_EQ(opCounts().resizes - before.resizes, s.resizes);
    EXPECT_EQ(opCounts().planned_resizes - before.planned_resizes, s.planned_resizes);
  };
  for (const Step& s : steps) check(s);
  // After the block memory is released the same shape reallocates, once.
  instance.releaseFeatureMap();
  EXPECT_EQ(instance.forward(), -2);  // nothing to run on until an input reallocates
  check({{1, 3, 4, 4}, 2, 2});
  check({{1, 3, 4, 4}, 0, 0});
}

// In NC4HW4 a smaller input count can need larger blocks (channels pad to four): the resize without
// reallocation must still give the blocks memory enough.
TEST_F(ClassicInstance, SmallerCountWithLargerBlocksStaysInsideItsMemory) {
  NetOptions options;
  options.format_code = 2;
  options.last_op = classictest::kAddWeightOp;  // no scratch memory, which a resize cannot re-plan
  const std::vector<uint8_t> model = classicModel(options);
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  runAndCheck(instance, 1, 3, 4, 4, 1.5f, false);
  runAndCheck(instance, 1, 1, 8, 4, 1.5f, false);  // 32 values, 128 in the blocked layout (planned: 64)
  runAndCheck(instance, 1, 3, 4, 4, 1.5f, false);
}

// A model asking for more than its shapes need runs in that size; one asking for a block of 1 GiB or more
// (found by fuzzing: a 903-byte model allocated and zeroed 1 GiB) is refused.
TEST_F(ClassicInstance, BlocksAreSizedByTheirShapesAndCapped) {
  struct Case {
    int32_t block;
    int code;
    const char* error;
  };
  const Case cases[] = {
      {1 << 20, 0, ""},
      {1 << 28, 202, "memory block 0 asks for 1073741824 bytes; a block holds less than 1073741824."},
      {INT32_MAX, 202, "memory block 0 asks for 8589934588 bytes"},
  };
  for (const Case& c : cases) {
    NetOptions options;
    options.block = c.block;
    const std::vector<uint8_t> model = classicModel(options);
    NolkBuildConfig config = bytesConfig(model);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    ASSERT_EQ(instance.createNeuralNetwork(config), c.code) << c.block << "\n" << log.dump();
    if (c.code == 0) {
      runAndCheck(instance, 1, 3, 4, 4);
    } else {
      EXPECT_TRUE(log.contains(c.error)) << log.dump();
      EXPECT_TRUE(log.contains("Invalid net attribute.")) << log.dump();
    }
  }
}

TEST_F(ClassicInstance, FailingLayerStopsTheForward) {
  NetOptions options;
  options.last_op = classictest::kFailOp;
  const std::vector<uint8_t> model = classicModel(options);
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  opCounts().forwards.clear();
  EXPECT_EQ(instance.forward(), -2);
  EXPECT_EQ(opCounts().forwards, (std::vector<std::string>{"add", "out"}));
}

TEST_F(ClassicInstance, DuplicateInputNamesAre301) {
  NetOptions options;
  options.twin_input = true;
  const std::vector<uint8_t> model = classicModel(options);
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_EQ(instance.createNeuralNetwork(config), 301);
  EXPECT_EQ(log.count("Insert input feature: data failed."), 1) << log.dump();
  EXPECT_EQ(log.count("netspace init failed."), 1) << log.dump();
}

// A net without weights: its model has no weights area at all.
TEST_F(ClassicInstance, NetWithoutWeightsRuns) {
  LiteModelBuilder b;
  b.framework("caffe").dataType(4).weights(7, {}).tensorDataLen(0).inputIds({0}).outputIds({1});
  LiteLayerDef data;
  data.name = "data";
  data.type = "DataInput";
  data.outputs = {{1, 3, 4, 4}};
  b.addLayer(data);
  LiteLayerDef twice;
  twice.name = "out";
  twice.type = "Double";
  twice.id = 1;
  twice.bottom_name = {"data"};
  twice.bottom_index = {0};
  twice.input_ids = {0};
  twice.outputs = {{1, 3, 4, 4}};
  twice.param_type = classictest::kDoubleOp;
  twice.param = nolkllm::lite::CreateOpParam5(b.fbb()).Union();
  b.addLayer(twice).addMemBlock({48, {0}}).addMemBlock({48, {1}});
  const std::vector<uint8_t> model = b.finish();
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  runAndCheck(instance, 1, 3, 4, 4, 0.0f);
}

TEST_F(ClassicInstance, CallArgumentsAndLookups) {
  const std::vector<uint8_t> model = classicModel();
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  const std::vector<float> in = ramp(48);
  std::vector<float> out(48);
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"fp32 size", [&] { return instance.setInput("data", in.data(), 1, 3, 4, 4, 192); }, 0, ""},
      {"neither 8-bit nor fp32 size", [&] { return instance.setInput("data", in.data(), 1, 3, 4, 4, 96); }, 100,
       "set input nchw and data_size parameter is invalid!"},
      {"negative size", [&] { return instance.setInput("data", in.data(), -1, 3, 4, 4, 192); }, 100,
       "set input nchw and data_size parameter is invalid!"},
      {"two negative sizes", [&] { return instance.setInput("data", in.data(), 1, -3, -4, 4, 192); }, 100,
       "set input nchw and data_size parameter is invalid!"},
      {"null name", [&] { return instance.setInput(nullptr, in.data(), 1, 3, 4, 4, 192); }, 100, "name is null pointer."},
      {"null data", [&] { return instance.setInput("data", nullptr, 1, 3, 4, 4, 192); }, 100,
       "Input data is null pointer."},
      {"unknown input", [&] { return instance.setInput("nope", in.data(), 1, 3, 4, 4, 192); }, 101,
       "Cannot found input: [nope] in graph"},
      {"null output buffer", [&] { return instance.getOutput("out", nullptr); }, 100, "Output data is null pointer."},
      {"unknown output", [&] { return instance.getOutput("nope", out.data()); }, 101,
       "Cannot found output: [nope] in graph"},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    EXPECT_EQ(c.call(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(log.count(c.message), 1) << c.name << "\n" << log.dump();
    }
  }
  int n = 0, ch = 0, h = 0, w = 0;
  ASSERT_EQ(instance.getInputShape("data", n, ch, h, w), 0);
  EXPECT_EQ(std::vector<int>({n, ch, h, w}), std::vector<int>({1, 3, 4, 4}));

  NolkLLMInstance empty;
  EXPECT_EQ(empty.forward(), 101);
  EXPECT_EQ(empty.setInput("data", in.data(), 1, 3, 4, 4, 192), 101);
  EXPECT_EQ(empty.getOutputShape("out", n, ch, h, w), 100);
}

// A refused call leaves every shape, the output and the net as they were, and a retry gets the same
// answer: a shape a layer refuses once its output block grew (-11), and floats given one byte an
// element (-4). Neither is copied; the net keeps running on the input it had.
TEST_F(ClassicInstance, RefusedInputLeavesShapesAndOutputAsTheyWere) {
  NetOptions options;
  options.last_op = classictest::kNarrowOp;
  const std::vector<uint8_t> model = classicModel(options);
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  runAndCheck(instance, 1, 3, 4, 4);
  std::vector<float> before(48);
  ASSERT_EQ(instance.getOutput("out", before.data()), 0);
  const std::vector<float> wide = ramp(96);
  struct Case {
    const char* name;
    std::vector<int> shape;
    int data_size;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"layer refuses the shape", {1, 3, 4, 8}, 96 * 4, -11, "layer: out resize failed."},
      {"one byte an element", {1, 3, 4, 8}, 96, -4, "input of 96 bytes is shorter than the 384 bytes of feature map [data]."},
      {"one byte an element, same count", {2, 3, 4, 2}, 48, -4, "NOLK set input failed."},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(testing::Message() << c.name << ", attempt " << attempt);
      nolktest::LogCapture log;
      EXPECT_EQ(instance.setInput("data", wide.data(), c.shape[0], c.shape[1], c.shape[2], c.shape[3], c.data_size),
                c.code);
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
      for (const char* name : {"data", "out"}) {
        int n = 0, ch = 0, h = 0, w = 0;
        ASSERT_EQ(name[0] == 'd' ? instance.getInputShape(name, n, ch, h, w) : instance.getOutputShape(name, n, ch, h, w), 0);
        EXPECT_EQ(std::vector<int>({n, ch, h, w}), std::vector<int>({1, 3, 4, 4})) << name;
      }
      // The output read hands out what was computed, and not a value more.
      std::vector<float> out(96, -99.0f);
      ASSERT_EQ(instance.getOutput("out", out.data()), 0);
      EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 48), before);
      EXPECT_EQ(std::vector<float>(out.begin() + 48, out.end()), std::vector<float>(48, -99.0f));
      ASSERT_EQ(instance.forward(), 0);
      ASSERT_EQ(instance.getOutput("out", out.data()), 0);
      EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 48), before);
    }
  }
  // Shapes the net can take still run normally, larger ones too.
  runAndCheck(instance, 1, 3, 2, 2);
  runAndCheck(instance, 2, 3, 4, 4);
  runAndCheck(instance, 1, 3, 4, 4);
}

// On a blocked layout a slice of the output is exactly the elements asked for, in NCHW order.
TEST_F(ClassicInstance, OutputSlicesOfABlockedLayout) {
  NetOptions options;
  options.format_code = 2;
  options.last_op = classictest::kAddWeightOp;
  const std::vector<uint8_t> model = classicModel(options);
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  runAndCheck(instance, 2, 6, 6, 5, 1.5f, false);
  std::vector<float> whole(360);
  ASSERT_EQ(instance.getOutput("out", whole.data()), 0);
  const struct {
    int offset, length;
  } slices[] = {{1, 359}, {0, 1}, {359, 1}, {37, 100}};
  for (const auto& c : slices) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    std::vector<float> part(static_cast<size_t>(c.length) + 1, -99.0f);
    ASSERT_EQ(instance.getOutput("out", part.data(), c.offset, c.length), 0);
    EXPECT_EQ(std::vector<float>(part.begin(), part.end() - 1),
              std::vector<float>(whole.begin() + c.offset, whole.begin() + c.offset + c.length));
    EXPECT_EQ(part.back(), -99.0f);
  }
}

TEST_F(ClassicInstance, LayerWithoutOperatorIs301) {
  NetOptions options;
  options.last_op = 8;  // no operator is registered under this type
  const std::vector<uint8_t> model = classicModel(options);
  NolkBuildConfig config = bytesConfig(model);
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  const int destroyed = opCounts().destroyed;
  EXPECT_EQ(instance.createNeuralNetwork(config), 301);
  EXPECT_EQ(log.count("Create layer [out] failed."), 1) << log.dump();
  EXPECT_EQ(opCounts().destroyed - destroyed, 1);  // the layer built before it is released
  EXPECT_EQ(instance.forward(), 101);
}

TEST_F(ClassicInstance, FailedBuildKeepsTheGraphAndASecondBuildReplacesIt) {
  const std::vector<uint8_t> first = classicModel();
  NolkBuildConfig config = bytesConfig(first);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  runAndCheck(instance, 1, 3, 4, 4);

  const std::vector<uint8_t> broken(first.begin(), first.begin() + 4);
  NolkBuildConfig bad = bytesConfig(broken);
  EXPECT_EQ(instance.createNeuralNetwork(bad), 201);
  runAndCheck(instance, 1, 3, 4, 4);

  NetOptions options;
  options.add = -4.0f;
  const std::vector<uint8_t> second = classicModel(options);
  NolkBuildConfig again = bytesConfig(second);
  const int destroyed = opCounts().destroyed;
  ASSERT_EQ(instance.createNeuralNetwork(again), 0);
  EXPECT_EQ(opCounts().destroyed - destroyed, 2);  // the old graph's two operators
  runAndCheck(instance, 1, 3, 4, 4, -4.0f);
}

}  // namespace
