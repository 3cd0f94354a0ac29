// Conv2d fp32 (op 1) through real lite models: weights packed in the model's 4x4 block layout, raw
// NC4HW4 blocks in and out, every output compared with a double convolution of the natural data. The
// table covers the general road (kernels 3x3 and 5x5, strides 1 to 3, asymmetric pads, dilation 2,
// implicit padding; direct or through gathered taps), the 1x1 road (pixel split, block split, packed
// tiles with remainders, small planes read in place, one pixel, thin channels, strides gathered into
// tiles), 1x1 kernels with pads (general road), the flattened fully-connected case, channel counts that
// leave padding lanes, 1 and 4 threads and batch changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conv_test_kit.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/classic_fixture/operator_access.h"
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

// Kernels larger than 1x1 whose taps are gathered into 16-pixel tiles for the GEMM kernels (at least 4
// output blocks, at most 3 input channels, or output rows under 8 pixels): tiny maps, strides with odd
// sizes and pads, dilation, 3-channel stems (whole tiles skip the padding lane), whole tiles, remainders
// of 1 and of 2 to 15 pixels, tiles split over 4 threads or output blocks shared out, activations fused
// into the tiles (none, ReLU, ReLU6) or applied apart (hard swish, tanh), no bias. The direct row road
// keeps the wider thin layers.
TEST_F(Conv2dCPUFP32, GatheredTaps) {
  const ConvCase cases[] = {
      {"2x2 map, C 8, Co 16", 8, 2, 2, 16, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 1, {1, 2, 1}},
      {"1x1 map, C 6, Co 17", 6, 1, 1, 17, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 2, 4},
      {"3x3 map, C 13, Co 20, tanh", 13, 3, 3, 20, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 4, 4},
      {"4x4 map: one whole tile, no bias", 16, 4, 4, 16, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, false, 1, 1, {1, 2, 1}},
      {"s2 9x11, C 7, Co 18, hard swish", 7, 9, 11, 18, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}, true, 7, 4},
      {"s2 15x13, pads bottom and right", 5, 15, 13, 16, 3, 3, 2, 2, 1, 1, {0, 1, 1, 0}, true, 1, 4, {1, 2, 1}},
      {"s2 columns, s1 rows, 5x5 kernel", 4, 9, 12, 16, 5, 5, 1, 2, 1, 1, {2, 2, 2, 2}, true, 2, 1},
      {"dilation 2 pad 2", 6, 6, 9, 16, 3, 3, 1, 1, 2, 2, {2, 2, 2, 2}, true, 0, 1},
      {"5x5 kernel, no pads", 4, 8, 6, 16, 5, 5, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, 4},
      {"15x15, 4 threads: 14 tiles and 1 pixel", 4, 15, 15, 16, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 4},
      {"stem 3x3 s2, C 3, Co 16", 3, 18, 18, 16, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}, true, 1, 1, {1, 2, 1}},
      {"stem 7x7 s2 pad 3, C 3, Co 8", 3, 17, 15, 8, 7, 7, 2, 2, 1, 1, {3, 3, 3, 3}, true, 2, 4},
      {"stem C 2, Co 5, no bias", 2, 9, 9, 5, 3, 3, 2, 2, 1, 1, {1, 1, 1, 1}, false, 0, 4, {1, 2, 1}},
      {"stem C 1, Co 4, stride 1", 1, 12, 11, 4, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 1},
      {"row road: C 8, Co 8, rows of 20", 8, 5, 20, 8, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 4, {1, 2, 1}},
      // No padded copy of a plane mostly of padding: the windows are clipped to the image instead.
      {"pads 9 and 8, Co 16: clipped windows", 5, 5, 6, 16, 3, 3, 1, 2, 1, 1, {9, 8, 9, 8}, true, 1, 4},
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
  // SAME never pads a 1x1 kernel: the strided 1x1 road, on an even and an odd axis.
  ConvCase same_1x1{"tensorflow SAME 1x1 s2", 5, 8, 7, 6, 1, 1, 2, 2, 1, 1, {0, 0, 0, 0}, true, 1, 4, {1, 2}};
  same_1x1.framework = "tensorflow";
  same_1x1.same = true;
  expectConv(same_1x1);
  ConvCase valid{"tensorflow VALID 5x5", 3, 7, 7, 4, 5, 5, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 1};
  valid.framework = "tensorflow";
  expectConv(valid);
}

// 1x1 kernels without pads: the matrix-product road (its splits and tilings by size, any channel count,
// the bias and ReLU or ReLU6 fused in the kernels or left to the post-op), a stride gathering the input
// pixels into its tiles; with pads the general road, which a 1x1 road treating output pixel p as input
// pixel p would get wrong.
TEST_F(Conv2dCPUFP32, OneByOne) {
  const ConvCase cases[] = {
      {"pixel split, 18 tiles and 1 pixel", 16, 17, 17, 16, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, 1, {1, 2, 1}},
      {"pixel split over 4 threads", 33, 33, 33, 64, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 2, 4},
      {"block split with packing, remainder 1", 16, 7, 7, 64, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 4, {1, 2, 1}},
      {"block split, 20 pixels", 16, 4, 5, 16, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, false, 0, 1},
      {"one pixel", 5, 1, 1, 7, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 8, 4, {1, 2, 1}},
      {"C 3 over 49 pixels: packed thin tiles", 3, 7, 7, 4, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, 4},
      {"plane of 2 pixels, C 8, Co 12, ReLU6", 8, 1, 2, 12, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 2, 1},
      {"3x3 plane read in place, C 12, Co 8", 12, 3, 3, 8, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, 4, {1, 2, 1}},
      {"4x4 plane: one tile in place, C 3, Co 5", 3, 4, 4, 5, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 1},
      {"7x7 plane, C 8, Co 48, hard swish", 8, 7, 7, 48, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 7, 4},
      {"7x7 plane, C 12, Co 3, no bias", 12, 7, 7, 3, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, false, 1, 1},
      {"one pixel, C 3, Co 12, ReLU6", 3, 1, 1, 12, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 2, 1},
      {"stride 2", 16, 17, 17, 16, 1, 1, 2, 2, 1, 1, {0, 0, 0, 0}, true, 0, 4, {1, 2, 1}},
      {"stride 2, 7x7 to 4x4, C 12, Co 8", 12, 7, 7, 8, 1, 1, 2, 2, 1, 1, {0, 0, 0, 0}, true, 1, 1},
      {"stride 2, 9x13 to 5x7, C 8, Co 20", 8, 9, 13, 20, 1, 1, 2, 2, 1, 1, {0, 0, 0, 0}, true, 2, 4, {1, 2, 1}},
      {"stride 2, 3x3 to 2x2, C 3, Co 12, no bias", 3, 3, 3, 12, 1, 1, 2, 2, 1, 1, {0, 0, 0, 0}, false, 0, 4},
      {"strides 2 and 3, pixel split, hard swish", 5, 33, 31, 7, 1, 1, 2, 3, 1, 1, {0, 0, 0, 0}, true, 7, 1},
      {"pads 1: a border of bias", 4, 7, 7, 7, 1, 1, 1, 1, 1, 1, {1, 1, 1, 1}, true, 0, 1},
      {"stride 3 and pads", 5, 17, 7, 4, 1, 1, 3, 2, 1, 1, {0, 1, 2, 0}, true, 2, 1},
  };
  for (const ConvCase& s : cases) expectConv(s);
}

// T = 4 threads, 2 output blocks: 129 pixels a thread split over pixels and keep the 4 threads; 128 a
// thread split over the output blocks, which lowers the count to 2 for good, so 129 a thread again split
// over pixels with 2.
TEST_F(Conv2dCPUFP32, OneByOneSplitsOverPixelsAbove128AThreadAndLowersTheThreadsForGood) {
  const ConvCase s{"1x1, C 4, Co 8", 4, 12, 43, 8, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 4};
  const int threads_after[] = {4, 2, 2};
  expectMatchesReference(s, convModel(s, {1, 8, 12, 43}),
                         {shapeOf(s, 1, 12, 43), shapeOf(s, 1, 16, 32), shapeOf(s, 1, 12, 43)},
                         [&](ClassicOpHarness& h, size_t run) {
                           EXPECT_EQ(nolktest::OperatorAccess::threads(h.op("conv")), threads_after[run]);
                         });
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

ClassicModel convLeafModel(const ConvLeaf& leaf, const char* name, int C) {
  const bool fc = leaf.op == nolktest::kFullyConnected;
  ConvCase s{name, C, 5, 5, C, fc ? 1 : 3, fc ? 1 : 3};
  s.op = leaf.op;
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
