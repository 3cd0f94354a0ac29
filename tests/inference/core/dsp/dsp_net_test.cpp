// The Hexagon DSP net through the engine instance, with the stub stand-in opened from its folder: the
// binding, the environment, quantised runs and every creation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/shared_library/hexagon_stub_lib.h"
#include "hexagon_stub_state.h"
#include "base/config/build_record.h"
#include "inference/core/container.h"
#include "inference/core/dsp_net.h"
#include "inference/core/mem_block.h"
#include "nolk_instance.h"
#include "tests/inference/core/dsp/dsp_model.h"
#include "tests/support/lite_model/container_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tests/support/test_paths.h"

namespace {

using dsptest::dspConfig;
using dsptest::dspModel;
using dsptest::singleIoText;

// The file the loader opens: the configured folder plus "/libnolk_hexagon_stub.so".
const std::string kStubPath = std::string(HEXAGON_STUB_DIR) + "/libnolk_hexagon_stub.so";
const char kCreateFail[] = "File: inference/nolk/src/nolk_instance.cpp, Func: createNeuralNetwork() --- "
                           "dsp_net create fail.";

// Builds the line the engine logs from dsp_net.cpp. For example, dspError("forward", "x") gives
// "File: inference/core/dsp_net.cpp, Func: forward() --- x".
std::string dspError(const char* func, const std::string& text) {
  return std::string("File: inference/core/dsp_net.cpp, Func: ") + func + "() --- " + text;
}

class DspNetTest : public ::testing::Test {
 protected:
  // Clears the stub's record and scripted results, so counts such as forward_calls and
  // release_calls start at zero in every test.
  void SetUp() override { hexagonStubReset(); }
  void TearDown() override {
    // No net outlives a test, so the environment is down again.
    EXPECT_EQ(nolkllm::dspEnvironmentUsers(), 0);
    EXPECT_FALSE(nolkllm::dspEnvironmentUp());
  }

  nolktest::NolkLogLevel level_{3};
  nolktest::LogCapture log_;
};

// Runs first: nothing has bound the stub library in this process yet.
TEST_F(DspNetTest, BindsTheStubOnceFromTheFirstUsableFolder) {
  const std::string model = dspModel("", "", singleIoText());
  {
    NolkLLMInstance instance;
    auto config = dspConfig(model);
    // A null folder is refused before anything is loaded.
    config.dsp_lib_path = nullptr;
    EXPECT_EQ(instance.createNeuralNetwork(config), 302);
    EXPECT_TRUE(log_.contains("File: inference/core/dsp_net.cpp, Func: DspNet() --- do not libnolk_hexagon_base "
                              "library path!"))
        << log_.dump();
    EXPECT_TRUE(log_.contains(kCreateFail));
    // After a failed build the instance holds no net, and forward returns 101.
    EXPECT_EQ(instance.forward(), 101);
  }
  {
    log_.clear();
    NolkLLMInstance instance;
    auto config = dspConfig(model);
    config.dsp_lib_path = "/no/such/folder";
    EXPECT_EQ(instance.createNeuralNetwork(config), 302);
    // The loader's own text follows the path.
    EXPECT_TRUE(log_.contains("File: base/shared_library/hexagon_stub_lib.cpp, Func: load() --- failed to load DSP "
                              "BASE library from path /no/such/folder/libnolk_hexagon_stub.so, error code: "
                              "/no/such/folder/libnolk_hexagon_stub.so: cannot open shared object file"))
        << log_.dump();
    EXPECT_TRUE(log_.contains(dspError("DspNet", "failed to load libnolk_hexagon_base.so.")));
    EXPECT_TRUE(log_.contains(kCreateFail));
    // A failed load leaves no handle, so the next build with a usable folder still binds.
    EXPECT_EQ(nolkllm::hexagonStubLib().handle, nullptr);
    EXPECT_EQ(hexagonStubRecord().engines_created, 0);
  }
  log_.clear();
  NolkLLMInstance first;
  auto config = dspConfig(model, 1);
  ASSERT_EQ(first.createNeuralNetwork(config), 0) << log_.dump();
  EXPECT_TRUE(log_.contains("dsp lib path:" + kStubPath));
  for (const char* name : {"create_nolk_dsp_engine", "nolk_dsp_config", "nolk_dsp_forward_single_in_single_out",
                           "nolk_dsp_forward_single_in_multi_out", "nolk_dsp_release", "nolk_dsp_init_from_path",
                           "nolk_dsp_init", "nolk_hexagon_env_init", "nolk_hexagon_env_release"}) {
    // Each of the nine symbols is logged exactly once, because the binding happens once.
    EXPECT_EQ(log_.count(std::string("load ") + name + " from " + kStubPath), 1) << name;
  }
  void* const handle = nolkllm::hexagonStubLib().handle;
  ASSERT_NE(handle, nullptr);

  // A second net keeps the first binding: its folder is not even looked at.
  log_.clear();
  NolkLLMInstance second;
  config.dsp_lib_path = "/no/such/folder";
  EXPECT_EQ(second.createNeuralNetwork(config), 0) << log_.dump();
  EXPECT_FALSE(log_.contains("load create_nolk_dsp_engine"));
  EXPECT_EQ(nolkllm::hexagonStubLib().handle, handle);
  // The binding is shared, but each net creates its own engine, so two engines are counted.
  EXPECT_EQ(hexagonStubRecord().engines_created, 2);
}

// The environment is counted by net: the first net brings it up, later nets only add a user, and
// the last net to go releases it.
TEST_F(DspNetTest, EnvironmentGoesUpOnceAndDownWithTheLastNet) {
  const std::string model = dspModel("", "", singleIoText());
  auto config = dspConfig(model);
  auto first = std::make_unique<NolkLLMInstance>();
  ASSERT_EQ(first->createNeuralNetwork(config), 0) << log_.dump();
  const HexagonStubRecord& r = hexagonStubRecord();
  EXPECT_EQ(r.env_init_calls, 1);
  EXPECT_EQ(r.env_init_args[0], 7);
  EXPECT_EQ(r.env_init_args[1], 1000);
  EXPECT_EQ(r.env_init_args[2], 1);
  EXPECT_EQ(r.config_calls, 1);
  // The exact arguments the engine passes to the stub's environment init and config calls are
  // pinned here.
  EXPECT_EQ(std::vector<int>(r.config_args, r.config_args + 4), (std::vector<int>{1, 1000, 1, 0}));

  auto second = std::make_unique<NolkLLMInstance>();
  ASSERT_EQ(second->createNeuralNetwork(config), 0);
  EXPECT_EQ(r.env_init_calls, 1);
  EXPECT_EQ(nolkllm::dspEnvironmentUsers(), 2);

  // The second net still runs after the first is gone.
  first.reset();
  EXPECT_EQ(r.env_release_calls, 0);
  EXPECT_TRUE(r.env_up);
  EXPECT_EQ(r.release_calls, 1);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(second->setInput("in", bytes, 1, 1, 1, 4, 4), 0);
  EXPECT_EQ(second->forward(), 0);

  second.reset();
  // The last user is gone, so the environment is released exactly once and marked down.
  EXPECT_EQ(r.env_release_calls, 1);
  EXPECT_FALSE(r.env_up);
  EXPECT_EQ(r.release_calls, 2);
}

TEST_F(DspNetTest, FailedEnvironmentReleaseKeepsItUp) {
  const std::string model = dspModel("", "", singleIoText());
  auto config = dspConfig(model, 1);
  // Environment init succeeds, but its release is scripted to fail with -5.
  hexagonStubSetEnvResults(0, -5);
  {
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  }
  EXPECT_TRUE(log_.contains("nolk_hexagon_env_release fail , return: -5")) << log_.dump();
  // A failed release leaves the environment marked up, so the next net reuses it.
  EXPECT_TRUE(nolkllm::dspEnvironmentUp());

  // The next net finds the environment up and does not initialise it again; its release succeeds.
  hexagonStubSetEnvResults(0, 0);
  {
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  }
  EXPECT_EQ(hexagonStubRecord().env_init_calls, 1);
  // Two release calls: the failed one and the successful one at the second scope's end. The
  // successful release brings the environment down for TearDown.
  EXPECT_EQ(hexagonStubRecord().env_release_calls, 2);
}

TEST_F(DspNetTest, QuantisesRunsOnceAndDequantises) {
  const std::string model = dspModel("", std::string("\x01\x02\x03\x04", 4), singleIoText());
  auto config = dspConfig(model, 1);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0) << log_.dump();
  // The stub's init receives the blob lengths from the header: an empty param (0) and a 4-byte
  // bin.
  EXPECT_EQ(hexagonStubRecord().init_param_len, 0);
  EXPECT_EQ(hexagonStubRecord().init_bin_len, 4);

  // 1.3 / 0.5 rounds to 3, plus 10; -20 clamps to 0; 200 clamps to 255.
  const float input[4] = {1.3f, -20.0f, 0.0f, 200.0f};
  // A data_size of 16 bytes is 4 floats for the 4 elements, so the input is quantised. A size of 4
  // would mean raw bytes.
  ASSERT_EQ(instance.setInput("in", input, 1, 1, 1, 4, sizeof(input)), 0);
  EXPECT_TRUE(log_.contains("uint8 model with float input data, need quantize"));
  ASSERT_EQ(instance.forward(), 0);
  const HexagonStubRecord& r = hexagonStubRecord();
  EXPECT_EQ(r.forward_calls, 1);
  // The stub receives the description's ids (input 3, output 7), each with its tensor's 4
  // elements.
  EXPECT_EQ(std::vector<int>(r.forward_args, r.forward_args + 4), (std::vector<int>{3, 4, 7, 4}));
  EXPECT_TRUE(log_.contains("single input single output dsp model to forward"));

  // The stub adds the binary blob: 13+1 = 14, 0+2, 10+3, 255+4 wraps to 3.
  float out[4] = {};
  ASSERT_EQ(instance.getOutput("out", out), 0);
  // (14 - 10) * 0.5 = 2.0, and the wrapped 3 gives (3 - 10) * 0.5 = -3.5.
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], -4.0f);
  EXPECT_FLOAT_EQ(out[2], 1.5f);
  EXPECT_FLOAT_EQ(out[3], -3.5f);

  // Bytes go in unchanged.
  const uint8_t bytes[4] = {5, 6, 7, 8};
  ASSERT_EQ(instance.setInput("in", bytes, 1, 1, 1, 4, 4), 0);
  EXPECT_TRUE(log_.contains("uint8 model with uint8 input data, do not need quantize"));
  ASSERT_EQ(instance.forward(), 0);
  ASSERT_EQ(instance.getOutput("out", out), 0);
  EXPECT_FLOAT_EQ(out[0], -2.0f);  // 6
  EXPECT_FLOAT_EQ(out[1], -1.0f);  // 8
  EXPECT_FLOAT_EQ(out[2], 0.0f);   // 10
  EXPECT_FLOAT_EQ(out[3], 1.0f);   // 12
  EXPECT_EQ(r.forward_calls, 2);

  int n = 0, c = 0, h = 0, w = 0;
  // Both shapes are the description's 1x1x1x4.
  ASSERT_EQ(instance.getInputShape("in", n, c, h, w), 0);
  EXPECT_EQ(std::vector<int>({n, c, h, w}), (std::vector<int>{1, 1, 1, 4}));
  ASSERT_EQ(instance.getOutputShape("out", n, c, h, w), 0);
  EXPECT_EQ(std::vector<int>({n, c, h, w}), (std::vector<int>{1, 1, 1, 4}));
}

// The quotient is taken in single precision: 0.25 / 0.1f lands on the tie 2.5 (the exact quotient lies
// below it) and rounds away from zero. Output bytes are the input's (empty binary blob).
TEST_F(DspNetTest, InputRoundsTheSinglePrecisionQuotient) {
  const std::string model = dspModel("", "", "NetInfo=1-1 \n"
                                             "NetIn id=3,shape=1-1-1-4,s=0.1,zp=0,name=in\n"
                                             "NetOut id=7,shape=1-1-1-4,s=0.1,zp=0,name=out\n");
  auto config = dspConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0) << log_.dump();
  const float input[4] = {0.25f, 0.35f, 0.75f, 1.3f};
  // In single precision, 0.35 / 0.1f and 0.75 / 0.1f fall on the ties 3.5 and 7.5, and 1.3 gives
  // 13. With zero point 0 and the input passed through unchanged, each output is 0.1f * q.
  const int want[4] = {3, 4, 8, 13};
  ASSERT_EQ(instance.setInput("in", input, 1, 1, 1, 4, sizeof(input)), 0);
  ASSERT_EQ(instance.forward(), 0);
  float out[4] = {};
  ASSERT_EQ(instance.getOutput("out", out), 0);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], 0.1f * static_cast<float>(want[i])) << input[i];
}

// A slice of an output: exactly `length` values from `offset` on, nothing past them; a slice outside the
// tensor is refused with -4 and writes nothing; the instance refuses a length of 0 or less itself.
TEST_F(DspNetTest, OutputSlices) {
  const std::string model = dspModel("", "", singleIoText());
  auto config = dspConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0) << log_.dump();
  // Dequantised outputs are -2.5, -2.0, -1.5 and -1.0.
  const uint8_t bytes[4] = {5, 6, 7, 8};  // (q - 10) * 0.5
  ASSERT_EQ(instance.setInput("in", bytes, 1, 1, 1, 4, 4), 0);
  ASSERT_EQ(instance.forward(), 0);
  struct Case {
    int offset, length, code;
    std::vector<float> want;
    const char* message;
  };
  // A slice is valid only when offset + length is at most 4: {3, 2} ends at 5 and is refused.
  // Length 0 is refused with 100 by the instance before the DSP net, so no DSP line is expected.
  const Case cases[] = {
      {0, 4, 0, {-2.5f, -2.0f, -1.5f, -1.0f}, nullptr},
      {1, 2, 0, {-2.0f, -1.5f}, nullptr},
      {3, 1, 0, {-1.0f}, nullptr},
      {3, 2, -4, {}, "slice of 2 elements at 3 is outside the 4 elements of [out]."},
      {4, 1, -4, {}, "slice of 1 elements at 4 is outside the 4 elements of [out]."},
      {0, 5, -4, {}, "slice of 5 elements at 0 is outside the 4 elements of [out]."},
      {0, 0, 100, {}, nullptr},
  };
  constexpr float kCanary = 99.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", length " << c.length);
    log_.clear();
    // The buffer is one slot longer than the slice and filled with the canary. Comparing the whole
    // buffer proves nothing is written past the slice, and nothing at all on a refusal. max keeps
    // the size valid when length is 0.
    std::vector<float> out(static_cast<size_t>(std::max(c.length, 0)) + 1, kCanary);
    EXPECT_EQ(instance.getOutput("out", out.data(), c.offset, c.length), c.code) << log_.dump();
    std::vector<float> want = c.want;
    want.resize(out.size(), kCanary);
    EXPECT_EQ(out, want);
    if (c.message != nullptr) EXPECT_TRUE(log_.contains(dspError("getOutput", c.message))) << log_.dump();
  }
}

// A block that holds less than its tensor (a state no call should reach) is never copied past: the
// copies in and out are refused with -4 and the run with -9, each with its line.
TEST_F(DspNetTest, BlockShorterThanItsTensorIsNeverCopiedPast) {
  const std::string model = dspModel("", "", singleIoText());
  // The net is built directly, skipping the instance, so its tensors' memory blocks can be
  // reached.
  std::unique_ptr<nolkllm::DspNet> net(nolkllm::createDspNet(nolkllm::makeBuildRecord(dspConfig(model))));
  ASSERT_NE(net, nullptr) << log_.dump();
  for (const char* shortened : {"in", "out"}) {
    SCOPED_TRACE(shortened);
    log_.clear();
    const bool input = shortened[0] == 'i';
    nolkllm::MemBlock* block = (input ? net->getInputTensor("in") : net->getOutputTensor("out"))->memBlock();
    // The same memory is rebound with 3 bytes against a tensor that needs 4. The last step of the
    // loop restores 4, so the next pass and the net's destruction see the full block.
    block->bind(block->data_, 3);
    const uint8_t bytes[4] = {};
    float out[4];
    // Only the copy that touches the shortened block is refused. Forward checks both blocks and
    // refuses either way, so the stub's forward is never reached.
    EXPECT_EQ(net->setInput("in", bytes, 1, 1, 1, 4, 4), input ? -4 : 0);
    EXPECT_EQ(net->getOutput("out", out), input ? 0 : -4);
    EXPECT_EQ(net->forward(), -9);
    const std::string line = std::string("dsp tensor [") + shortened + "] needs 4 bytes, its memory block holds 3.";
    EXPECT_TRUE(log_.contains(dspError(input ? "setInput" : "getOutput", line))) << log_.dump();
    EXPECT_TRUE(log_.contains(dspError("forward", line)));
    block->bind(block->data_, 4);
  }
  EXPECT_EQ(hexagonStubRecord().forward_calls, 0);
}

TEST_F(DspNetTest, RunTimeFailuresOfTheDspNet) {
  // The param text scripts the stub: forward returns -4 and release returns -2, as the messages
  // below show.
  const std::string model = dspModel("forward=-4 release=-2", "", singleIoText());
  auto config = dspConfig(model);
  {
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    const uint8_t bytes[8] = {};
    float out[4];
    int n, c, h, w;
    EXPECT_EQ(instance.setInput("nope", bytes, 1, 1, 1, 4, 4), -9);
    EXPECT_TRUE(log_.contains(dspError("setInput", "Cannot found input tensor:nope in graph"))) << log_.dump();
    EXPECT_EQ(instance.getOutput("nope", out), -9);
    EXPECT_TRUE(log_.contains(dspError("getOutput", "Cannot found output tensor:nope in graph")));
    // Shape queries for an unknown name are answered by the instance with 101. setInput and
    // getOutput reach the DSP net and return -9.
    EXPECT_EQ(instance.getOutputShape("nope", n, c, h, w), 101);
    EXPECT_TRUE(log_.contains("Func: getOutputShape() --- Cannot find output tensor."));
    EXPECT_EQ(instance.getInputShape("nope", n, c, h, w), 101);
    EXPECT_TRUE(log_.contains("Func: getInputShape() --- Cannot find input tensor."));

    // A shape other than the net's is only reported; a size that fits neither bytes nor floats of the
    // net's input is refused.
    log_.clear();
    // 8 bytes is neither 4 bytes nor 16 bytes of floats for the net's 4 elements, so it is refused
    // with 100 after the shape mismatch is logged. 3 bytes is refused the same way, and the net's
    // input shape is left unchanged.
    EXPECT_EQ(instance.setInput("in", bytes, 1, 1, 1, 8, 8), 100);
    EXPECT_TRUE(log_.contains(dspError("setInput", "input shape is not equal with net input tensor, check "
                                                   "shape:8, 4")))
        << log_.dump();
    EXPECT_TRUE(log_.contains(dspError("setInput", "input data size 8 is invalid for 4 elements.")));
    EXPECT_EQ(instance.setInput("in", bytes, 1, 1, 1, 3, 3), 100);
    ASSERT_EQ(instance.getInputShape("in", n, c, h, w), 0);
    EXPECT_EQ(std::vector<int>({n, c, h, w}), (std::vector<int>{1, 1, 1, 4}));

    // The stub's -4 from forward becomes -9.
    EXPECT_EQ(instance.forward(), -9);
    EXPECT_TRUE(log_.contains(dspError("forward", "nolk_dsp_net_forward fail! ret=-4")));

    // The instance's own argument checks come before the DSP net.
    log_.clear();
    // A 5-byte size for 1x1x1x4 is refused by the instance along with the null name and null data,
    // and none of these reach the DSP net.
    EXPECT_EQ(instance.setInput(nullptr, bytes, 1, 1, 1, 4, 4), 100);
    EXPECT_EQ(instance.setInput("in", nullptr, 1, 1, 1, 4, 4), 100);
    EXPECT_EQ(instance.setInput("in", bytes, 1, 1, 1, 4, 5), 100);
    EXPECT_TRUE(log_.contains("Func: setInput() --- set input nchw and data_size parameter is invalid!"));
    EXPECT_EQ(instance.getOutput("out", nullptr), 100);
    EXPECT_TRUE(log_.contains("Func: getOutput() --- Output data is null pointer."));
    EXPECT_FALSE(log_.contains("dsp_net.cpp")) << log_.dump();
  }
  // The scripted release failure is logged by the destructor when the instance leaves scope.
  EXPECT_TRUE(log_.contains(dspError("~DspNet", "DSP release fail!-2"))) << log_.dump();
}

TEST_F(DspNetTest, TwoOutputNetIsRefusedByForward) {
  const std::string model = dspModel("", "", "NetInfo=1-2 \n"
                                             "NetIn id=1,shape=1-1-2-2,s=1,zp=0,name=in\n"
                                             "NetOut id=2,shape=1-1-2-2,s=1,zp=0,name=a\n"
                                             "NetOut id=3,shape=1-2-1-1,s=0.25,zp=4,name=b\n");
  auto config = dspConfig(model);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0) << log_.dump();
  int n, c, h, w;
  ASSERT_EQ(instance.getOutputShape("b", n, c, h, w), 0);
  EXPECT_EQ(std::vector<int>({n, c, h, w}), (std::vector<int>{1, 2, 1, 1}));
  // The net builds and reports both output shapes, but forward refuses anything other than one
  // input and one output, so the stub is never called.
  EXPECT_EQ(instance.forward(), -9);
  EXPECT_TRUE(log_.contains(dspError("forward", "only single input single output dsp model can forward, "
                                                "inputs=1, outputs=2")))
      << log_.dump();
  EXPECT_EQ(hexagonStubRecord().forward_calls, 0);
}

TEST_F(DspNetTest, ModelGivenByPathRuns) {
  const std::string path = nolktest::writeScratchFile("net.dsp", dspModel("", "", singleIoText()));
  // The empty string only supplies the other fields. The model is replaced by the path next, and a
  // model_size of 0 makes the engine read that file.
  nolkllm::NolkBuildConfig config = dspConfig(std::string());
  config.model = path.c_str();
  config.model_size = 0;
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0) << log_.dump();
  const uint8_t bytes[4] = {9, 9, 9, 9};
  ASSERT_EQ(instance.setInput("in", bytes, 1, 1, 1, 4, 4), 0);
  ASSERT_EQ(instance.forward(), 0);
  float out[4];
  ASSERT_EQ(instance.getOutput("out", out), 0);
  // The stub passes input bytes through unchanged, so (9 - 10) * 0.5 = -0.5.
  EXPECT_FLOAT_EQ(out[3], -0.5f);
}

TEST_F(DspNetTest, ModelInAContainerRuns) {
  const std::string wrapped = nolktest::wrapContainer(dspModel("", "", singleIoText()));
  auto config = dspConfig(wrapped);
  // The model is wrapped by the container writer, and security_container tells the build to unwrap
  // it first.
  config.security_container = true;
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0) << log_.dump();
  const uint8_t bytes[4] = {10, 12, 14, 16};
  ASSERT_EQ(instance.setInput("in", bytes, 1, 1, 1, 4, 4), 0);
  ASSERT_EQ(instance.forward(), 0);
  float out[4];
  ASSERT_EQ(instance.getOutput("out", out), 0);
  // (16 - 10) * 0.5 = 3.0.
  EXPECT_FLOAT_EQ(out[3], 3.0f);
}

// The single-input description with the output's field `from` written as `to`.
std::string withOutputField(const std::string& from, const std::string& to) {
  std::string text = singleIoText();
  const std::string line = "NetOut id=7,shape=1-1-1-4,s=0.5,zp=10";
  std::string changed = line;
  // `from` must occur in the output line's prefix, before the name. Otherwise find returns npos
  // and replace throws std::out_of_range.
  changed.replace(changed.find(from), from.size(), to);
  return text.replace(text.find(line), line.size(), changed);
}

std::string withOutputZeroPoint(const std::string& zp) { return withOutputField("zp=10", "zp=" + zp); }
std::string withOutputShape(const std::string& shape) { return withOutputField("shape=1-1-1-4", "shape=" + shape); }

TEST_F(DspNetTest, CreationFailuresGive302WithTheirMessages) {
  struct Case {
    const char* name;
    std::string model;
    int env_init_result;
    std::string message;
  };
  const std::string text = singleIoText();
  std::string negative_bin = dspModel("", "", text);
  // Bytes 4 to 7 hold the bin length. Setting all four to 0xFF makes it read as int32 -1, matching
  // the expected message.
  negative_bin[4] = '\xff';
  negative_bin[5] = '\xff';
  negative_bin[6] = '\xff';
  negative_bin[7] = '\xff';
  const Case cases[] = {
      {"environment init fails", dspModel("", "", text), -3, "nolk_hexagon_env_init fail , return: -3"},
      {"no description text", dspModel("ab", "cd", ""), 0,
       dspError("DspNet", "dsp net buffer check fail! param len=2, bin len=2, mirnlite_buffer_len=12")},
      {"blobs past the end", dspModel("ab", "cd", "").substr(0, 10), 0,
       dspError("DspNet", "dsp net buffer check fail! param len=2, bin len=2, mirnlite_buffer_len=10")},
      {"negative bin length", negative_bin, 0,
       dspError("DspNet", "dsp net buffer check fail! param len=0, bin len=-1, mirnlite_buffer_len=" +
                              std::to_string(negative_bin.size()))},
      {"shorter than its header", std::string("\0\0\0", 3), 0,
       dspError("DspNet", "dsp net buffer check fail! param len=-1, bin len=-1, mirnlite_buffer_len=3")},
      {"stub init fails", dspModel("init=-7", "", text), 0,
       dspError("DspNet", "nolk_dsp_net_init fail! ret=-7")},
      {"malformed description", dspModel("", "", "NetInfo=1-1 \nNetIn id=3\n"), 0,
       "File: inference/core/dsp_net_description.cpp, Func: parseDspNetDescription() --- dsp net description "
       "holds 2 lines for NetInfo=1-1."},
      // Found by fuzzing: the output's zero point overflowed the dequantisation.
      {"zero point below 0", dspModel("PARAM", "BINARY", withOutputZeroPoint("-2147483648")), 0,
       "File: inference/core/dsp_net_description.cpp, Func: parseDspNetDescription() --- dsp net description "
       "line 2 is invalid."},
      {"zero point above 255", dspModel("PARAM", "BINARY", withOutputZeroPoint("256")), 0,
       "File: inference/core/dsp_net_description.cpp, Func: parseDspNetDescription() --- dsp net description "
       "line 2 is invalid."},
      // Found from outside: 133 bytes declaring a GiB output sized the engine's buffers.
      {"output of 2^30 elements", dspModel("PARAM", "BINARY", withOutputShape("1-1-1-1073741824")), 0,
       "File: inference/core/dsp_net_description.cpp, Func: parseDspNetDescription() --- dsp net description "
       "line 2 brings its tensors to 1073741828 elements, more than 67108864."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    hexagonStubReset();
    // The first argument scripts the stub's environment init result for this case; release is
    // scripted to succeed.
    hexagonStubSetEnvResults(c.env_init_result, 0);
    NolkLLMInstance instance;
    auto config = dspConfig(c.model, 1);
    EXPECT_EQ(instance.createNeuralNetwork(config), 302);
    EXPECT_TRUE(log_.contains(c.message)) << log_.dump();
    EXPECT_TRUE(log_.contains(kCreateFail));
    EXPECT_EQ(instance.forward(), 101);
    // The half-built net released what it had.
    EXPECT_EQ(hexagonStubRecord().release_calls, hexagonStubRecord().engines_created);
    EXPECT_EQ(nolkllm::dspEnvironmentUsers(), 0);
    EXPECT_FALSE(nolkllm::dspEnvironmentUp());
  }
}

TEST_F(DspNetTest, FailedBuildKeepsThePreviousDspNet) {
  const std::string good = dspModel("", "", singleIoText());
  const std::string bad = dspModel("init=-1", "", singleIoText());
  NolkLLMInstance instance;
  auto config = dspConfig(good);
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  auto bad_config = dspConfig(bad);
  // The bad model's init fails, and the instance keeps its first net, which still runs.
  EXPECT_EQ(instance.createNeuralNetwork(bad_config), 302);
  const uint8_t bytes[4] = {};
  EXPECT_EQ(instance.setInput("in", bytes, 1, 1, 1, 4, 4), 0);
  EXPECT_EQ(instance.forward(), 0);
  // A second good build replaces the first net.
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  // One release is the engine of the failed build and the other is the first good net, replaced by
  // the second good build. Only the new net remains a user of the environment.
  EXPECT_EQ(hexagonStubRecord().release_calls, 2);
  EXPECT_EQ(nolkllm::dspEnvironmentUsers(), 1);
}

}  // namespace
