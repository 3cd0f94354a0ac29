// Conv2d fp32 (op 1) through real lite models: weights packed in the model's 4x4 block layout, raw
// NC4HW4 blocks in and out, every output compared with a double convolution of the natural data. The
// table covers the general road (kernels 3x3 and 5x5, strides 1 to 3, asymmetric pads, dilation 2,
// implicit padding), the 1x1 road (pixel split, block split, packed tiles with remainders, one pixel,
// direct loops), 1x1 kernels with strides or pads (general road), the flattened fully-connected case,
// channel counts that leave padding lanes, 1 and 4 threads and batch changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conv_test_kit.h"
#include "reference/activation_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;
using nolktest::ConvCase;
using nolktest::convModel;
using nolktest::expectConv;
using nolktest::expectMatchesReference;
using nolktest::shapeOf;
using nolktest::values;

class Conv2dCPUFP32 : public nolktest::ConvOpTest {};

TEST_F(Conv2dCPUFP32, GeneralRoad) {
  const ConvCase cases[] = {
      {"3x3 s1 pad 1, C 3", 3, 7, 7, 4, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 1, {1, 2, 1}},
      {"3x3 s2 asymmetric pads, C 5, Co 7", 5, 17, 7, 7, 3, 3, 2, 2, 1, 1, {1, 0, 2, 1}, true, 2, 4},
      {"5x5 s3 pad 2, C 16, no bias", 16, 17, 17, 16, 5, 5, 3, 3, 1, 1, {2, 2, 2, 2}, false, 0, 4, {2}},
      {"3x3 dilation 2 pad 2, hard swish", 4, 7, 17, 4, 3, 3, 1, 1, 2, 2, {2, 2, 2, 2}, true, 7, 1},
      {"3x3 s2 dilation 2, C 33, Co 64", 33, 17, 17, 64, 3, 3, 2, 2, 2, 2, {1, 1, 1, 1}, true, 1, 4},
      {"5x5 no pads, C 3, Co 64, tanh", 3, 7, 7, 64, 5, 5, 1, 1, 1, 1, {0, 0, 0, 0}, true, 4, 4, {1, 2, 1}},
      {"3x3 on one pixel: every window in the padding", 4, 1, 1, 7, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 0, 1},
      {"5x5 s2 pads top and left only, C 4, Co 4", 4, 33, 7, 4, 5, 5, 2, 1, 1, 1, {2, 0, 0, 1}, true, 8, 1},
      // Pads far beyond the kernel: no padded copy of the image, every window clipped to it.
      {"3x3 pads 9 and 8, C 5", 5, 5, 6, 4, 3, 3, 1, 2, 1, 1, {9, 8, 9, 8}, true, 1, 4},
  };
  for (const ConvCase& s : cases) expectConv(s);
}

TEST_F(Conv2dCPUFP32, ImplicitAndValidPadding) {
  ConvCase same{"tensorflow SAME 3x3 s2", 4, 33, 17, 4, 3, 3, 2, 2, 1, 1, {0, 0, 0, 0}, true, 2, 4, {1, 2, 1}};
  same.framework = "tensorflow";
  same.same = true;
  expectConv(same);
  ConvCase same_dilated{"tflite SAME 3x3 dilation 2", 5, 7, 7, 7, 3, 3, 1, 1, 2, 2, {0, 0, 0, 0}, true, 1, 1};
  same_dilated.framework = "tflite";
  same_dilated.same = true;
  expectConv(same_dilated);
  ConvCase valid{"tensorflow VALID 5x5", 3, 7, 7, 4, 5, 5, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 1};
  valid.framework = "tensorflow";
  expectConv(valid);
}

// 1x1 kernels: with unit strides and no pads the matrix-product road (its splits and tilings by size);
// with a stride or pads the general road, which a 1x1 road treating output pixel p as input pixel p
// would get wrong.
TEST_F(Conv2dCPUFP32, OneByOne) {
  const ConvCase cases[] = {
      {"pixel split, 18 tiles and 1 pixel", 16, 17, 17, 16, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, 1, {1, 2, 1}},
      {"pixel split over 4 threads", 33, 33, 33, 64, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 2, 4},
      {"block split with packing, remainder 1", 16, 7, 7, 64, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 4, {1, 2, 1}},
      {"block split, 20 pixels", 16, 4, 5, 16, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, false, 0, 1},
      {"one pixel", 5, 1, 1, 7, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 8, 4, {1, 2, 1}},
      {"direct loops, C 3", 3, 7, 7, 4, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, 4},
      {"stride 2", 16, 17, 17, 16, 1, 1, 2, 2, 1, 1, {0, 0, 0, 0}, true, 0, 4, {1, 2, 1}},
      {"pads 1: a border of bias", 4, 7, 7, 7, 1, 1, 1, 1, 1, 1, {1, 1, 1, 1}, true, 0, 1},
      {"stride 3 and pads", 5, 17, 7, 4, 1, 1, 3, 2, 1, 1, {0, 1, 2, 0}, true, 2, 1},
  };
  for (const ConvCase& s : cases) expectConv(s);
}

// A plane too small to pack, then one that packs into scratch the net did not plan at first, then back:
// the net plans the scratch again and every run matches.
TEST_F(Conv2dCPUFP32, InputGrowsPastThePlannedScratch) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    const ConvCase s{"1x1", 16, 3, 3, 16, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, threads};
    ClassicModel model = convModel(s, {1, 16, 3, 3});
    model.capacity_scale = 2 * 17 * 17 / 9 + 1;
    expectMatchesReference(s, std::move(model),
                           {shapeOf(s, 1, 3, 3), shapeOf(s, 1, 17, 17), shapeOf(s, 2, 17, 13), shapeOf(s, 1, 3, 3)});
  }
}

// A caffe or onnx convolution whose 1x1 kernel takes all C*H*W values of an image: each image is
// flattened and multiplied as one pixel, the output [N, Cout, 1, 1].
TEST_F(Conv2dCPUFP32, FlattenedFullyConnected) {
  for (const char* framework : {"caffe", "onnx"}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << framework << ", threads " << threads);
      ConvCase s{"flattened", 5, 3, 3, 7, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, threads, {1, 2, 1}};
      s.framework = framework;
      // The natural weights [7, 45, 1, 1] are the same values as a [7, 5, 3, 3] kernel over the image.
      ConvCase as_kernel = s;
      as_kernel.kh = as_kernel.kw = 3;
      ClassicModel model = convModel(s, {1, 7, 1, 1});
      model.weights[0].dims = {7, 45, 1, 1};
      model.weights[0].bytes = nolktest::bytesOf(
          nolktest::packConvWeights(values(7 * 45, 7), 7, 45, 1, 1, 4));
      std::vector<nolkref::Conv2dShape> runs;
      for (int n : s.batches) runs.push_back({n, 5, 3, 3, 7, 3, 3, 1, 1, 1, 1, 0, 0, 1, 1});
      expectMatchesReference(as_kernel, std::move(model), runs);
    }
  }
}

TEST_F(Conv2dCPUFP32, WeightsThatDoNotFitAreRefused) {
  *nolkllm::getLogLevel() = 4;
  const ConvCase s{"3x3", 5, 7, 7, 7, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 0, 1};
  struct Case {
    const char* name;
    void (*mangle)(ClassicModel&);
    const char* message;
  };
  const Case cases[] = {
      {"kernel running past the weights area",
       [](ClassicModel& m) { m.weights[1].bytes.clear(), m.weights[0].bytes.resize(m.weights[0].bytes.size() - 64); },
       "ends outside the weight buffer"},
      {"bias of fewer values than output channels",
       [](ClassicModel& m) { m.weights[1].dims = {3}, m.weights[1].bytes.resize(16); },
       "Conv2dCPU: weight [] of type 1 holds 4 elements, 8 fp32 values read."},
      {"kernel given as one dimension",
       [](ClassicModel& m) { m.weights[0].dims = {7 * 5 * 9}; },
       "Conv2dCPU: kernel [] is not a 4-D shape of positive sizes."},
      {"int8 kernel in an fp32 net",
       [](ClassicModel& m) { m.weights[0].data_type = 1; },
       "Conv2dCPU: weight [] of type 6 holds"},
      {"kernel of other input channels",
       [](ClassicModel& m) { m.weights[0].dims = {7, 4, 3, 3}; },
       "Conv2dCPU: kernel [7, 4, 3, 3] does not fit input [1, 5, 7, 7]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicModel model = convModel(s, {1, 7, 7, 7});
    c.mangle(model);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

// The convolution-like leaves with their leaf and family names, and a net of one of them: C channels
// in and out of a 5 x 5 input, a 3 x 3 kernel (FullyConnected: 1 x 1 over the whole plane).
struct ConvLeaf {
  int op;
  const char* leaf;
  const char* family;
};
constexpr ConvLeaf kConvLeaves[] = {{nolktest::kConv2d, "Conv2dCPUFP32", "Conv2dCPU"},
                                    {nolktest::kDepthwise, "DepthwiseCPUFP32", "DepthwiseCPU"},
                                    {nolktest::kGroupConv2D, "GroupConv2DCPUFP32", "GroupConv2DCPU"},
                                    {nolktest::kFullyConnected, "FullyConnectedCPUFP32", "FullyConnectedCPU"}};

ClassicModel convLeafModel(const ConvLeaf& leaf, const char* name, int C, bool bias = true, int activation = 0) {
  const bool fc = leaf.op == nolktest::kFullyConnected;
  ConvCase s{name, C, 5, 5, C, fc ? 1 : 3, fc ? 1 : 3};
  s.op = leaf.op;
  s.bias = bias;
  s.activation = activation;
  return convModel(s, {1, C, fc ? 5 : 3, fc ? 5 : 3});
}

// Only NC4HW4 is computed: a plain-layout net fails its forward instead of returning stale output, for
// each convolution-like leaf.
TEST_F(Conv2dCPUFP32, PlainLayoutFailsTheForward) {
  *nolkllm::getLogLevel() = 4;
  for (const ConvLeaf& leaf : kConvLeaves) {
    SCOPED_TRACE(leaf.leaf);
    ClassicModel model = convLeafModel(leaf, "plain", 4);
    model.data_format = 0;
    ClassicOpHarness h(std::move(model));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data", {1, 4, 5, 5}, values(100, 1)));
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count(std::string(leaf.leaf) + ": data format 0 is not computed; only NC4HW4 is."), 1)
        << log.dump();
  }
}

// A bias stored over whole blocks but declaring fewer values than output channels would lend padding
// lanes to the last channels: every convolution-like leaf refuses it.
TEST_F(Conv2dCPUFP32, ShortDeclaredBiasIsRefused) {
  *nolkllm::getLogLevel() = 4;
  for (const ConvLeaf& leaf : kConvLeaves) {
    SCOPED_TRACE(leaf.family);
    ClassicModel model = convLeafModel(leaf, "short bias", 6);
    model.weights[1].dims = {5};  // rounds up to the two blocks of 4 the bytes hold
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(std::string(leaf.family) + ": weight tensor [] declares 5 values for 6 channels."), 1)
        << log.dump();
  }
}

// An activation code the kernels do not compute (3, 9 to 12) would leave the output without its
// activation: every convolution-like leaf refuses the layer, with or without a bias.
TEST_F(Conv2dCPUFP32, UncomputedActivationsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  for (const ConvLeaf& leaf : kConvLeaves) {
    for (int code : {3, 9, 12}) {
      for (bool bias : {true, false}) {
        SCOPED_TRACE(testing::Message() << leaf.leaf << ", code " << code << (bias ? ", bias" : ", no bias"));
        nolktest::LogCapture log;
        ClassicOpHarness h(convLeafModel(leaf, "uncomputed", 4, bias, code));
        EXPECT_EQ(h.status(), 301);
        EXPECT_EQ(log.count(nolkref::uncomputedActivationMessage(code)), 1) << log.dump();
      }
    }
  }
}

TEST_F(Conv2dCPUFP32, DataTypesWithoutAnFp32LeafAreRefused) {
  *nolkllm::getLogLevel() = 4;
  const ConvCase s{"3x3", 4, 5, 5, 4, 3, 3};
  ClassicModel model = convModel(s, {1, 4, 3, 3});
  model.data_type = 9;  // fp16
  nolktest::LogCapture log;
  ClassicOpHarness h(std::move(model));
  EXPECT_EQ(h.status(), 301);
  EXPECT_EQ(log.count("File: inference/runtime/cpu/op/conv2d_cpu, Func: create() --- Conv2dCPUCreator do not "
                      "support 2 type yet."),
            1)
      << log.dump();
}

}  // namespace
