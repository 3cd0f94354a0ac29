// FullyConnected fp32 (op 10) through real lite models against the double reference (a 1x1 convolution
// of the natural weights): one pixel with every activation rule, per-pixel products over planes that
// split by output blocks or by pixels and pack 16-pixel tiles into scratch, inputs that outgrow the
// planned scratch, 1 and 4 threads, batch changes, and kernels that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../conv2d/conv_test_kit.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/operator_access.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;
using nolktest::ConvCase;

class FullyConnectedCPUFP32 : public nolktest::ConvOpTest {};

ConvCase fc(const char* name, int c, int h, int w, int o, bool bias, int activation, int threads,
            std::vector<int> batches = {1}) {
  ConvCase s{name, c, h, w, o, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, bias, activation, threads, std::move(batches)};
  s.op = nolktest::kFullyConnected;
  return s;
}

// [1, C, 1, 1] to [1, O, 1, 1]: fused activations with a bias (1, 2, 7, 8), the bias then the activation
// over the whole output (4, 5, 6), the activation alone without a bias.
TEST_F(FullyConnectedCPUFP32, OnePixelWithEveryActivationRule) {
  for (int activation : {0, 1, 2, 4, 5, 6, 7, 8}) {
    for (bool bias : {true, false}) {
      const std::string name = "activation " + std::to_string(activation) + (bias ? ", bias" : ", no bias");
      nolktest::expectConv(fc(name.c_str(), 1000, 1, 1, 10, bias, activation, 4, {1, 2, 1}));
    }
  }
  nolktest::expectConv(fc("C 13, O 7, 1 thread", 13, 1, 1, 7, true, 1, 1));
}

// Per-pixel products: block splits with and without packed tiles, a pixel split with packed tiles and a
// remainder, thin channels, and a plane small enough to read in place.
TEST_F(FullyConnectedCPUFP32, PerPixel) {
  const ConvCase cases[] = {
      fc("17 pixels, packed, 1 thread", 16, 1, 17, 16, true, 2, 1, {1, 2, 1}),
      fc("20 pixels, packed, 4 threads", 16, 4, 5, 64, true, 5, 4, {1, 2}),
      fc("289 pixels split over 2 threads", 16, 17, 17, 16, true, 1, 2),
      fc("C 5, O 7 over 20 pixels: thin packed tiles", 5, 4, 5, 7, false, 0, 4, {2}),
      fc("C 12, O 8 over 3x3 pixels read in place, ReLU6", 12, 3, 3, 8, true, 2, 1, {1, 2, 1}),
  };
  for (const ConvCase& s : cases) nolktest::expectConv(s);
}

// One pixel over 4 threads and 2 output blocks splits over the blocks: the thread count drops to 2 in the
// first forward and stays there.
TEST_F(FullyConnectedCPUFP32, BlockSplitLowersTheThreadsForGood) {
  const ConvCase s = fc("C 13, O 7, 4 threads", 13, 1, 1, 7, true, 0, 4, {1, 2, 1});
  std::vector<nolkref::Conv2dShape> runs;
  for (int n : s.batches) runs.push_back(nolktest::shapeOf(s, n, 1, 1));
  nolktest::expectMatchesReference(s, nolktest::convModel(s, {1, 7, 1, 1}), runs, [](ClassicOpHarness& h, size_t) {
    EXPECT_EQ(nolktest::OperatorAccess::threads(h.op("conv")), 2);
  });
}

// A plane too small to pack, then ones that pack into scratch the net did not plan at first, then back.
TEST_F(FullyConnectedCPUFP32, InputGrowsPastThePlannedScratch) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    const ConvCase s = fc("grows", 16, 3, 3, 16 * threads, true, 1, threads);
    ClassicModel model = nolktest::convModel(s, {1, s.o, 3, 3});
    model.capacity_scale = 2 * 17 * 17 / 9 + 1;
    nolktest::expectMatchesReference(
        s, std::move(model),
        {nolktest::shapeOf(s, 1, 3, 3), nolktest::shapeOf(s, 1, 17, 17), nolktest::shapeOf(s, 2, 17, 13),
         nolktest::shapeOf(s, 1, 3, 3)});
  }
}

TEST_F(FullyConnectedCPUFP32, KernelsThatDoNotFitAreRefused) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    void (*mangle)(ClassicModel&);
    const char* message;
  };
  const Case cases[] = {
      {"kernel of fewer input channels than the input",
       [](ClassicModel& m) { m.weights[0].dims = {7, 4, 1, 1}; },
       "FullyConnectedCPU: kernel of 4 input channels for an input of 5."},
      {"kernel with a 3x3 window",
       [](ClassicModel& m) { m.weights[0].dims = {7, 5, 3, 3}, m.weights[0].bytes.resize(9 * 128 * 4); },
       "FullyConnectedCPU: invalid parameters."},
      {"bias flag without a bias", [](ClassicModel& m) { m.layers.back().weights = {0}; },
       "FullyConnectedCPU needs 2 weight tensors, got 1."},
      {"output declaring more channels than the kernel has",
       [](ClassicModel& m) { m.layers.back().outputs = {{1, 9, 2, 2}}; },
       "FullyConnectedCPU: weight [] of type 1 holds 64 elements, 96 fp32 values read."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicModel model = nolktest::convModel(fc("fc", 5, 2, 2, 7, true, 0, 1), {1, 7, 2, 2});
    c.mangle(model);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

}  // namespace
