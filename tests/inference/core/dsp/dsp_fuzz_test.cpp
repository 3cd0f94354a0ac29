// Mutations of DSP models (the blob header and the net description) through the exported instance on
// the stub stand-in: the build may refuse any of them but must not crash, trip a sanitizer or take
// seconds, and a net that builds runs a step; and seeded call sequences on a built net (see
// call_sequence.h). Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hexagon_stub_state.h"
#include "nolk_instance.h"
#include "tests/inference/core/dsp/dsp_model.h"
#include "tests/support/fuzz/call_sequence.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kInputs = 2000;
constexpr int kSequences = 100;

TEST(DspFuzz, Models) {
  const std::vector<std::string> seeds = {
      dsptest::dspModel("PARAM", "BINARY", dsptest::singleIoText()),
      dsptest::dspModel("", "", "NetInfo=1-2 \nNetIn id=3,shape=1-1-2-4,s=0.25,zp=0,name=in\n"
                                "NetOut id=7,shape=1-1-1-4,s=0.5,zp=255,name=out\n"
                                "NetOut id=8,shape=1-2-1-2,s=2,zp=128,name=out2\n")};
  nolktest::fuzz(seeds, kInputs, 55, [](const std::string& model) {
    hexagonStubReset();
    nolkllm::NolkBuildConfig config = dsptest::dspConfig(model, 3);
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    if (instance.createNeuralNetwork(config) != 0) {
      EXPECT_TRUE(log.containsError()) << "a refused build without an error line";
      return;
    }
    const uint8_t bytes[8] = {10, 12, 14, 16, 18, 20, 22, 24};
    if (instance.setInput("in", bytes, 1, 1, 1, 4, 4) != 0 || instance.forward() != 0) return;
    int n = 0, c = 0, h = 0, w = 0;
    float out[8];
    // DSP tensors are four-dimensional: the shape tells the output's whole size.
    if (instance.getOutputShape("out", n, c, h, w) == 0 && int64_t{n} * c * h * w <= 8) instance.getOutput("out", out);
  });
}

TEST(DspFuzz, CallSequences) {
  const std::string model = dsptest::dspModel("PARAM", "BINARY", dsptest::singleIoText());
  nolktest::SequenceNet net;
  net.build = [&model](NolkLLMInstance& instance) {
    nolkllm::NolkBuildConfig config = dsptest::dspConfig(model, 3);
    return instance.createNeuralNetwork(config);
  };
  net.inputs = {"in"};
  net.input_dims = {{1, 1, 1, 4}};
  net.outputs = {"out"};
  nolktest::fuzzCallSequences(net, kSequences, 57);
}

}  // namespace
