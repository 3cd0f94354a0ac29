// The LLM road through NolkLLMInstance: a three-sub-graph model ("embed" x1, "block" x3 sharing a common
// block, "head" x1) built from files, run step by step with changing token counts, and the codes and
// messages of the failure paths.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nolk_instance.h"
#include "tests/inference/core/llm/netspace/llm_test_ops.h"
#include "tests/support/llm_fixture/net_builder.h"
#include "tests/support/log_capture.h"
#include "tests/support/nolk_log_level.h"
#include "tests/support/test_paths.h"

namespace {

using nolktest::NetBuilder;

// Every log line the instance itself writes starts with this prefix. The tests add the function
// name and message to it and count whole lines, so a line from another file with the same message
// does not match.
const std::string kApiPrefix = "File: inference/nolk/src/nolk_instance.cpp, Func: ";

// Builds `model` with the fixture weights from files; returns createNeuralNetwork's code.
int build(NolkLLMInstance& instance, const NetBuilder& model, uint32_t device_type = nolkllm::NOLK_ARM_CPU) {
  // Registers the test op creators before each build, so the fixture model's layer types can be
  // created when the net is built.
  nolktest::registerTestOps();
  // The static counter spans the whole test binary, so each call writes new file names
  // (llm_model0.pb, llm_model1.pb, ...). A second build in one test, as in the rebuild tests,
  // never overwrites the files of a net built earlier.
  static int serial = 0;
  const std::string tag = std::to_string(serial++);
  const std::string model_path = nolktest::writeScratchFile("llm_model" + tag + ".pb", model.serialize());
  const std::string weights_path = nolktest::writeScratchFile("llm_weights" + tag + ".bin", nolktest::threeGraphWeights());
  // The config holds pointers into this array and into the path strings. Both must stay alive
  // until createNeuralNetwork returns, which they do because the call is the last statement.
  const char* weights_files[] = {weights_path.c_str()};
  nolkllm::NolkBuildConfig config;
  // A netspace_type of 1 takes the LLM road: the model and weights are read from the two files
  // rather than from config.model.
  config.netspace_type = 1;
  config.llm_model_file = model_path.c_str();
  config.llm_weights_files = weights_files;
  config.llm_weights_num = 1;
  config.data_type = nolkllm::DATA_TYPE_FP32;
  // Each build also sets the global log level from this field, which is why tests that count lines
  // hold a NolkLogLevel or capture around the build.
  config.log_level = 3;
  config.device_type = device_type;
  return instance.createNeuralNetwork(config);
}

// Token ids are floats because the fixture net is FP32; tokens(3) gives {0.25, 0.5, 0.75}, so each
// step's input differs with its length.
std::vector<float> tokens(int t) {
  std::vector<float> x;
  for (int k = 0; k < t; ++k) x.push_back(0.25f * static_cast<float>(k + 1));
  return x;
}

int setTokens(NolkLLMInstance& instance, const std::vector<float>& x, int n_past) {
  // The input is sized {1, t}, and data_size is four bytes per float, e.g. 7 tokens make 28. The
  // last argument is n_past, the count of positions already processed before this step.
  int shape[] = {1, static_cast<int>(x.size())};
  return instance.setInput("ids", x.data(), shape, 2, static_cast<int>(x.size() * 4), 0, 0, false, false, n_past);
}

// One step: input, forward, whole output; expects every call to succeed.
std::vector<float> step(NolkLLMInstance& instance, const std::vector<float>& x, int n_past) {
  // Filled with -1 so an element that getOutput never writes shows up as a mismatch. The output
  // holds one value per token, matching the {1, t, 1, 1} shape the steps test reads back.
  std::vector<float> y(x.size(), -1.0f);
  EXPECT_EQ(setTokens(instance, x, n_past), 0);
  EXPECT_EQ(instance.forward(), 0);
  EXPECT_EQ(instance.getOutput("logits", y.data()), 0);
  return y;
}

TEST(LLMInstance, StepsFollowTheRepetitionOrderAndTheTokenCount) {
  nolktest::NolkLogLevel level(3);
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, nolktest::threeGraphModel()), 0);
  struct Step {
    int t;
    int n_past;
  };
  // n_past grows by each step's token count, so the steps continue one sequence: 0, then 0+4=4,
  // then 4+7=11, then 11+1=12.
  for (const Step& s : {Step{4, 0}, Step{7, 4}, Step{1, 11}, Step{3, 12}}) {
    const std::vector<float> x = tokens(s.t);
    EXPECT_EQ(step(instance, x, s.n_past), nolktest::expectedOutput(x, s.n_past)) << s.t;
    int n = 0, c = 0, h = 0, w = 0;
    EXPECT_EQ(instance.getOutputShape("logits", n, c, h, w), 0);
    // The runtime shape is {1, t}; getOutputShape pads it to four dims with 1s, so 7 tokens report
    // as {1, 7, 1, 1}.
    EXPECT_EQ(std::vector<int>({n, c, h, w}), std::vector<int>({1, s.t, 1, 1})) << "missing dims count as 1";
    EXPECT_EQ(instance.getInputShape("ids", n, c, h, w), 0);
    // The input shape follows the latest setInput as well, not the size planned at build time.
    EXPECT_EQ(std::vector<int>({n, c, h, w}), std::vector<int>({1, s.t, 1, 1}));
  }
}

// Graph inputs come from the first sub-graph, outputs from the last; inner ones contribute neither.
TEST(LLMInstance, GraphInputsAndOutputsComeFromTheFirstAndLastSubGraph) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, nolktest::threeGraphModel()), 0);
  struct Case {
    const char* name;
    bool input;
    int code;
  };
  // hidden and final are names inside the model, and embed and scale are not graph outputs. Each
  // is looked up on the side it is tested and answers 101, as an unknown name does.
  const Case cases[] = {{"ids", true, 0},     {"hidden", true, 101},  {"final", true, 101},
                        {"logits", false, 0}, {"embed", false, 101}, {"scale", false, 101}};
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    int n = 0, ch = 0, h = 0, w = 0;
    const int code = c.input ? instance.getInputShape(c.name, n, ch, h, w) : instance.getOutputShape(c.name, n, ch, h, w);
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code == 0) {
      // No step has run yet, so a name that is found reports the token count the fixture plans at
      // build time.
      EXPECT_EQ(std::vector<int>({n, ch, h, w}), std::vector<int>({1, nolktest::kPlannedTokens, 1, 1}));
    }
  }
}

// A description without sub-graphs builds a net without inputs, outputs or anything to run: every
// later call is refused with its code and an error line.
TEST(LLMInstance, AModelWithoutSubGraphsBuildsANetThatRefusesEveryCall) {
  NolkLLMInstance instance;
  NetBuilder empty;
  // Only a data format is set and no sub-graph is added, yet build still returns 0.
  empty.dataFormat("NCHW");
  {
    nolktest::LogCapture log;
    // The captured log is dumped on failure to show why the build was refused.
    ASSERT_EQ(build(instance, empty), 0) << log.dump();
  }
  const std::string kNetSpace = "File: inference/core/netspace.cpp, Func: ";
  const float data[4] = {};
  float out[4] = {};
  int n = 0, c = 0, h = 0, w = 0;
  struct Case {
    const char* call;
    std::function<int()> run;
    int code;
    std::string message;
  };
  // Both setInput forms and both getOutput forms fail inside the net space with 101 because the
  // net has no features. forward alone answers -2, and the shape queries fail in the instance with
  // its own prefix.
  const Case cases[] = {
      {"LLM setInput", [&] { return setTokens(instance, tokens(2), 0); }, 101,
       kNetSpace + "getInputTensor() --- Input feature size = 0."},
      {"classic setInput", [&] { return instance.setInput("ids", data, 1, 1, 1, 1, 4); }, 101,
       kNetSpace + "getInputTensor() --- Input feature size = 0."},
      {"forward", [&] { return instance.forward(); }, -2,
       "File: inference/core/llm/llm_netspace.cpp, Func: forward() --- NetSpace has no sub-graph to run."},
      {"getOutput", [&] { return instance.getOutput("logits", out); }, 101,
       kNetSpace + "getOutputTensor() --- Output feature size = 0."},
      {"getOutput slice", [&] { return instance.getOutput("logits", out, 0, 1); }, 101,
       kNetSpace + "getOutputTensor() --- Output feature size = 0."},
      {"getOutputShape", [&] { return instance.getOutputShape("logits", n, c, h, w); }, 101,
       kApiPrefix + "getOutputShape() --- Cannot find output tensor."},
      {"getInputShape", [&] { return instance.getInputShape("ids", n, c, h, w); }, 101,
       kApiPrefix + "getInputShape() --- Cannot find input tensor."},
  };
  for (const Case& k : cases) {
    nolktest::LogCapture log;
    EXPECT_EQ(k.run(), k.code) << k.call;
    // Each refusal logs its message exactly once, so no call logs the same error twice on its way
    // up.
    EXPECT_EQ(log.count(k.message), 1) << k.call << "\n" << log.dump();
  }
  // Releasing an empty net logs nothing the test checks, and afterwards forward still answers -2:
  // the net is still held, just empty.
  instance.releaseFeatureMap();  // nothing to release
  EXPECT_EQ(instance.forward(), -2);
}

// Without a runtime for the device asked for, the net runs on the CPU with the weights copied.
TEST(LLMInstance, AnotherDeviceFallsBackToTheCpu) {
  // Devices 1, 4 and 5 each have no runtime here. The build still succeeds and runs on the CPU,
  // logging the fallback once per build.
  for (uint32_t device : {1u, 4u, 5u}) {
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    ASSERT_EQ(build(instance, nolktest::threeGraphModel(), device), 0) << device << "\n" << log.dump();
    EXPECT_EQ(log.count("Check runtime failed, use NOLK_ARM_CPU instead."), 1) << log.dump();
    const std::vector<float> x = tokens(3);
    // The result must equal the CPU reference even at n_past 5, so the weights reached the
    // fallback net intact.
    EXPECT_EQ(step(instance, x, 5), nolktest::expectedOutput(x, 5)) << device;
  }
}

TEST(LLMInstance, ABlockRepeatedZeroTimesIsSkipped) {
  NolkLLMInstance instance;
  // threeGraphModel(0) repeats the block zero times, so the expected output is computed with zero
  // block repetitions (the third argument).
  ASSERT_EQ(build(instance, nolktest::threeGraphModel(0)), 0);
  const std::vector<float> x = tokens(nolktest::kPlannedTokens);
  EXPECT_EQ(step(instance, x, 2), nolktest::expectedOutput(x, 2, 0));
}

TEST(LLMInstance, OutputSlicesInsideTheOutputOnly) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, nolktest::threeGraphModel()), 0);
  const std::vector<float> x = tokens(5);
  const std::vector<float> whole = step(instance, x, 0);
  std::vector<float> part(2, 0.0f);
  // Slice at offset 3 with length 2 of a 5-token output: elements 3 and 4, which is exactly
  // whole[3..5).
  ASSERT_EQ(instance.getOutput("logits", part.data(), 3, 2), 0);
  EXPECT_EQ(part, std::vector<float>(whole.begin() + 3, whole.end()));
  struct Case {
    int offset;
    int length;
  };
  // Each pair is refused with 100. The cases are a negative offset, a zero or negative length, and
  // a slice ending past the 5 elements: 4+2=6, 5+1=6 and 0+6=6. The message repeats both values.
  for (const Case& c : {Case{-1, 10}, Case{0, 0}, Case{0, -1}, Case{4, 2}, Case{5, 1}, Case{0, 6}}) {
    nolktest::LogCapture log;
    EXPECT_EQ(instance.getOutput("logits", part.data(), c.offset, c.length), 100) << c.offset << "," << c.length;
    EXPECT_EQ(log.count(kApiPrefix + "getOutput() --- param error: offset = " + std::to_string(c.offset) +
                        ", length = " + std::to_string(c.length) + "."), 1) << log.dump();
  }
  nolktest::LogCapture log;
  // An unknown name gives 101 even when the slice itself would be valid.
  EXPECT_EQ(instance.getOutput("nothing", part.data(), 0, 1), 101);
}

TEST(LLMInstance, InputArgumentsAreChecked) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, nolktest::threeGraphModel()), 0);
  // The buffer holds 8 bytes, the size of the {1, 2} float input the valid cases describe.
  const float data[8] = {};
  int shape[] = {1, 2};
  const std::string kSize = "setInput() --- set input nchw and data_size parameter is invalid!";
  struct Case {
    const char* name;
    const void* data;
    int* shape;
    int ndims;
    int data_size;
    int code;
    std::string message;
  };
  // Every argument check answers 100 with its own line. An unknown name answers 101, and a size
  // the runtime refuses answers -4.
  const Case cases[] = {
      {nullptr, data, shape, 2, 8, 100, "setInput() --- name is null pointer."},
      {"ids", nullptr, shape, 2, 8, 100, "setInput() --- Input data is null pointer."},
      {"ids", data, shape, 2, 3, 100, kSize},
      {"ids", data, shape, 2, 0, 100, kSize},
      {"ids", data, nullptr, 2, 8, 100, kSize},
      {"ids", data, shape, -1, 4, 100, kSize},
      {"nothing", data, shape, 2, 8, 101, "Cannot found input: [nothing] in graph"},
      // One byte per element passes the size rule; the runtime of a float net refuses it.
      {"ids", data, shape, 2, 2, -4, "setInput() --- NOLK set input failed."},
      {"ids", data, shape, 0, 4, 0, ""},   // no sizes: one element
  };
  // The same built instance serves every case, so a refused call must leave it usable for the
  // next, ending with the accepted one-element call.
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    EXPECT_EQ(instance.setInput(c.name, c.data, c.shape, c.ndims, c.data_size, 0, 0, false, false, 0), c.code)
        << c.data_size << "\n" << log.dump();
    // An empty message marks the accepted case, which has no error line to count.
    if (!c.message.empty()) {
      EXPECT_EQ(log.count(c.message), 1) << log.dump();
    }
  }
}

TEST(LLMInstance, FailuresOfTheRunningNet) {
  {
    NetBuilder model = nolktest::threeGraphModel(3, nolktest::kFailingOp);
    (*model.net().mutable_sub_graph(1)->mutable_layer(1)->mutable_attr())["fail_forward_at"] = nolktest::intAttr(2);
    NolkLLMInstance instance;
    ASSERT_EQ(build(instance, model), 0);
    ASSERT_EQ(setTokens(instance, tokens(4), 0), 0);
    EXPECT_EQ(instance.forward(), -2);
  }
  {
    NetBuilder model = nolktest::threeGraphModel(3, nolktest::kFailingOp);
    (*model.net().mutable_sub_graph(1)->mutable_layer(1)->mutable_attr())["fail_resize_at"] = nolktest::intAttr(2);
    NolkLLMInstance instance;
    ASSERT_EQ(build(instance, model), 0);
    nolktest::LogCapture log;
    EXPECT_EQ(setTokens(instance, tokens(4), 0), -11);
    EXPECT_EQ(log.count("File: inference/core/llm/llm_layer.cpp, Func: resize() --- layer [add], op_index = 2 "
                        "resize failed."), 1) << log.dump();
    EXPECT_EQ(log.count(kApiPrefix + "setInput() --- NOLK resize memory failed."), 1) << log.dump();
  }
}

TEST(LLMInstance, ModelsThatCannotRunAreRefusedWith301) {
  struct Case {
    const char* name;
    void (*edit)(NetBuilder&);
    std::string message;
  };
  // Each edit breaks one sub-graph so net-space init fails with 301. The log carries the specific
  // reason, one line naming the graph whose creation failed, and the instance's summary line.
  const Case cases[] = {
      {"negative repeat count", [](NetBuilder& n) { n.net().mutable_sub_graph(1)->set_repeat_count(-2); },
       "repeat count -2 of graph [block] is negative."},
      {"input position out of range", [](NetBuilder& n) { n.net().mutable_sub_graph(0)->set_input_layer_id(0, 2); },
       "input layer position 2 of graph [embed] names no layer with an output."},
      {"output position out of range", [](NetBuilder& n) { n.net().mutable_sub_graph(2)->set_output_layer_id(0, 5); },
       "output layer position 5 of graph [head] names no layer."},
      {"no creator for an op type", [](NetBuilder& n) { n.net().mutable_sub_graph(2)->mutable_layer(1)->set_type(9199); },
       "Create layer [logits] failed."},
  };
  for (const Case& c : cases) {
    NetBuilder model = nolktest::threeGraphModel();
    c.edit(model);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    EXPECT_EQ(build(instance, model), 301) << c.name;
    EXPECT_EQ(log.count(c.message), 1) << c.name << "\n" << log.dump();
    EXPECT_EQ(log.count("init() --- create graph ["), 1) << c.name << "\n" << log.dump();
    EXPECT_EQ(log.count(kApiPrefix + "createNeuralNetwork() --- multi netspace init failed."), 1) << log.dump();
    // After a failed first build the instance holds no net, so forward answers 101 as it does on a
    // never-built instance.
    EXPECT_EQ(instance.forward(), 101) << c.name;
  }
}

TEST(LLMInstance, ASecondBuildReplacesTheFirstAndReleaseKeepsTheNetRunning) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, nolktest::threeGraphModel(1)), 0);
  const std::vector<float> x = tokens(4);
  EXPECT_EQ(step(instance, x, 0), nolktest::expectedOutput(x, 0, 1));
  // A rebuild with three block repetitions replaces the one-repetition net, and its output follows
  // the new count.
  ASSERT_EQ(build(instance, nolktest::threeGraphModel(3)), 0);
  EXPECT_EQ(step(instance, x, 0), nolktest::expectedOutput(x, 0, 3));
  instance.releaseFeatureMap();
  // releaseFeatureMap frees feature memory, but the next setInput sizes it again, so a later step
  // at n_past 1 still matches.
  EXPECT_EQ(step(instance, x, 1), nolktest::expectedOutput(x, 1, 3));
}

// A rebuild that fails, at any stage, leaves the net the instance held: its last logits and its steps.
TEST(LLMInstance, AFailedRebuildKeepsTheNetItReplaces) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, nolktest::threeGraphModel()), 0);
  const std::vector<float> x = tokens(3);
  const std::vector<float> y = step(instance, x, 2);
  NetBuilder refused = nolktest::threeGraphModel();
  // A negative repeat count fails at net-space init (301). A bottom name that exists nowhere fails
  // while the net description is read (300), and device 9 fails validation (100).
  refused.net().mutable_sub_graph(1)->set_repeat_count(-2);
  NetBuilder undescribed = nolktest::threeGraphModel();
  undescribed.net().mutable_sub_graph(2)->mutable_layer(1)->add_bottom_name("missing");
  struct Case {
    const char* what;
    std::function<int()> rebuild;
    int code;
  };
  const Case cases[] = {
      {"net space init", [&] { return build(instance, refused); }, 301},
      {"net description", [&] { return build(instance, undescribed); }, 300},
      {"invalid device", [&] { return build(instance, nolktest::threeGraphModel(), 9); }, 100},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    // Whatever stage refuses the rebuild, the instance keeps the earlier net unchanged.
    EXPECT_EQ(c.rebuild(), c.code) << c.what << "\n" << log.dump();
    std::vector<float> kept(x.size());
    // The earlier logits are still readable, and the same step (3 tokens at n_past 2) reproduces
    // them exactly.
    EXPECT_EQ(instance.getOutput("logits", kept.data()), 0) << c.what;
    EXPECT_EQ(kept, y) << c.what;
    EXPECT_EQ(step(instance, x, 2), y) << c.what;
  }
}

// An output of more than four dims: getOutputShape counts the dims past the fourth into w, so a buffer
// of n·c·h·w elements holds what getOutput writes.
TEST(LLMInstance, TheOutputShapeCountsEveryDim) {
  NolkLLMInstance instance;
  ASSERT_EQ(build(instance, nolktest::threeGraphModel()), 0);
  const std::vector<float> x = tokens(12);
  // Five dims with 12 elements, 48 bytes of floats; n_past 1.
  int shape[] = {1, 2, 1, 3, 2};
  ASSERT_EQ(instance.setInput("ids", x.data(), shape, 5, 48, 0, 0, false, false, 1), 0);
  ASSERT_EQ(instance.forward(), 0);
  int n = 0, c = 0, h = 0, w = 0;
  ASSERT_EQ(instance.getOutputShape("logits", n, c, h, w), 0);
  // The dims past the third multiply into w: 3 × 2 = 6, so n·c·h·w = 1·2·1·6 = 12, the input's
  // element count.
  EXPECT_EQ(std::vector<int>({n, c, h, w}), std::vector<int>({1, 2, 1, 6}));
  // The extra element is a canary that getOutput must leave at -7.
  std::vector<float> y(static_cast<size_t>(n * c * h * w) + 1, -7.0f);  // one canary past the end
  ASSERT_EQ(instance.getOutput("logits", y.data()), 0);
  EXPECT_EQ(y.back(), -7.0f) << "written past n·c·h·w";
  y.pop_back();
  EXPECT_EQ(y, nolktest::expectedOutput(x, 1));
}

TEST(LLMInstance, CallsWithoutANet) {
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  const float data[2] = {};
  int shape[] = {1, 2};
  // With no net built, setInput, forward and getOutput answer 101, getOutputShape answers 100, and
  // getTensor and reservedNetSetting answer -10, even with null arguments.
  EXPECT_EQ(instance.setInput("ids", data, shape, 2, 8, 0, 0, false, false, 0), 101);
  EXPECT_EQ(log.count(kApiPrefix + "setInput() --- netspace is nullptr."), 1) << log.dump();
  EXPECT_EQ(instance.forward(), 101);
  instance.releaseFeatureMap();
  EXPECT_EQ(log.count(kApiPrefix + "releaseFeatureMap() --- netspace is null."), 1) << log.dump();
  float out[2];
  EXPECT_EQ(instance.getOutput("logits", out, 0, 1), 101);
  int n, c, h, w;
  EXPECT_EQ(instance.getOutputShape("logits", n, c, h, w), 100);
  EXPECT_EQ(instance.getTensor("logits", out), -10);
  EXPECT_EQ(instance.getTensor(nullptr, nullptr), -10);
  EXPECT_EQ(instance.reservedNetSetting(1, 2, out, 3), -10);
}

}  // namespace
