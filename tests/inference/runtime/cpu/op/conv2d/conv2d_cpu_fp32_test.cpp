// Conv2d fp32 (op 1) through real lite models: weights packed in the model's 4x4 block layout, raw
// NC4HW4 blocks in and out, every output compared with a double convolution of the natural data. The
// table covers the general road (kernels 3x3 and 5x5, strides 1 to 3, asymmetric pads, dilation 2,
// implicit padding), the 1x1 road (pixel split, block split, packed tiles with remainders, one pixel,
// direct loops), 1x1 kernels with strides or pads (general road), the flattened fully-connected case,
// channel counts that leave padding lanes, 1 and 4 threads and batch changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/activation_reference.h"
#include "reference/conv2d_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kConv2d = 1;

struct ConvSpec {
  ConvSpec(const char* name, int c, int h, int w, int o, int kh, int kw, int sh = 1, int sw = 1, int dh = 1,
           int dw = 1, std::array<int, 4> pads = {0, 0, 0, 0}, bool bias = true, int activation = 0, int threads = 1,
           std::vector<int> batches = {1})
      : name(name), c(c), h(h), w(w), o(o), kh(kh), kw(kw), sh(sh), sw(sw), dh(dh), dw(dw), pads(pads), bias(bias),
        activation(activation), threads(threads), batches(std::move(batches)) {}
  const char* name;
  int c, h, w, o, kh, kw;
  int sh, sw, dh, dw;
  std::array<int, 4> pads;  // top, right, bottom, left
  bool bias;
  int activation;
  int threads;
  std::vector<int> batches;
  std::string framework = "caffe";
  bool same = false;  // padding method of the other frameworks
};

// Output size and effective leading pads of one axis, from the frameworks' definitions.
struct Axis {
  int out, pad_before;
};
Axis outputAxis(const ConvSpec& s, int in, int k, int stride, int dilation, int pad_before, int pad_after) {
  const int extent = (k - 1) * dilation + 1;
  if (s.framework == "caffe" || s.framework == "onnx" || s.framework == "pytorch") {
    return {(in + pad_before + pad_after - extent) / stride + 1, pad_before};
  }
  if (s.same) {
    const int out = (in + stride - 1) / stride;
    return {out, std::max(0, (out - 1) * stride + extent - in) / 2};
  }
  return {(in + 1 - extent) / stride, pad_before};
}

std::vector<float> values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<int>(x >> 8) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

std::vector<uint8_t> packedWeights(const ConvSpec& s) {
  return nolktest::bytesOf(nolktest::packConvWeights(values(static_cast<size_t>(s.o) * s.c * s.kh * s.kw, 7), s.o,
                                                     s.c, s.kh, s.kw, 4));
}

// Bias as whole blocks, the padding lanes zero.
std::vector<float> blockBias(int o) {
  std::vector<float> b = values(static_cast<size_t>(o), 11);
  b.resize(static_cast<size_t>((o + 3) / 4 * 4), 0.0f);
  return b;
}

ClassicModel convModel(const ConvSpec& s, int kernel_channels, const std::vector<int32_t>& output) {
  ClassicLayer op;
  op.name = "conv";
  op.type = "Convolution";
  op.op_type = kConv2d;
  op.outputs = {output};
  const std::vector<uint8_t> pads(s.pads.begin(), s.pads.end());
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(s.sh), static_cast<uint8_t>(s.sw)};
  const std::vector<uint8_t> dilations = {1, 1, static_cast<uint8_t>(s.dh), static_cast<uint8_t>(s.dw)};
  const uint8_t act = static_cast<uint8_t>(s.activation), method = s.same ? 0 : 1;
  const bool bias = s.bias;
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateConv2dParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(strides),
                                            fbb.CreateVector(dilations), act, bias, method)
        .Union();
  };
  op.weights = bias ? std::vector<int>{0, 1} : std::vector<int>{0};
  ClassicModel model = nolktest::oneLayerModel({{1, s.c, s.h, s.w}}, op);
  model.framework = s.framework;
  model.capacity_scale = *std::max_element(s.batches.begin(), s.batches.end());
  nolktest::ClassicWeight kernel;
  kernel.dims = {s.o, kernel_channels, s.kh, s.kw};
  kernel.bytes = packedWeights(s);
  model.weights.push_back(kernel);
  if (bias) {
    nolktest::ClassicWeight b;
    b.dims = {s.o};
    b.bytes = nolktest::bytesOf(blockBias(s.o));
    model.weights.push_back(b);
  }
  return model;
}

// The reference shape of the spec's convolution on an input [n, c, h, w].
nolkref::Conv2dShape shapeOf(const ConvSpec& s, int n, int h, int w) {
  const Axis rows = outputAxis(s, h, s.kh, s.sh, s.dh, s.pads[0], s.pads[2]);
  const Axis cols = outputAxis(s, w, s.kw, s.sw, s.dw, s.pads[3], s.pads[1]);
  return {n, s.c, h, w, s.o, s.kh, s.kw, s.sh, s.sw, s.dh, s.dw, rows.pad_before, cols.pad_before, rows.out, cols.out};
}

// Runs the model on each input shape in turn and compares every output with the reference.
void expectMatchesReference(const ConvSpec& s, ClassicModel model, const std::vector<nolkref::Conv2dShape>& runs) {
  ClassicOpHarness h(std::move(model), {s.threads});
  ASSERT_EQ(h.status(), 0);
  const std::vector<float> weights = values(static_cast<size_t>(s.o) * s.c * s.kh * s.kw, 7);
  const std::vector<float> bias = s.bias ? values(static_cast<size_t>(s.o), 11) : std::vector<float>();
  for (size_t run = 0; run < runs.size(); ++run) {
    const nolkref::Conv2dShape& shape = runs[run];
    SCOPED_TRACE(testing::Message() << "input [" << shape.n << ", " << shape.c << ", " << shape.h << ", " << shape.w
                                    << "] (run " << run << ")");
    const std::vector<int> in_dims = {shape.n, shape.c, shape.h, shape.w};
    const std::vector<float> input =
        values(static_cast<size_t>(shape.n) * shape.c * shape.h * shape.w, 100 + static_cast<uint32_t>(run));
    ASSERT_TRUE(h.setInput("data", in_dims, nolktest::toBlocked(input, in_dims, 4)));
    ASSERT_TRUE(h.forward());
    const std::vector<int> out_dims = {shape.n, s.o, shape.out_h, shape.out_w};
    ASSERT_EQ(h.feature("conv")->dims_, out_dims);
    const std::vector<float> got = nolktest::fromBlocked(h.output<float>("conv"), out_dims, 4);
    const nolkref::Conv2dResult want = nolkref::conv2dReference(input, weights, bias, shape);
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
      const double expect = nolkref::activationReference(s.activation, want.value[i]);
      const double tolerance =
          1e-5 * (want.magnitude[i] + 1.0) + nolkref::activationTolerance(s.activation, expect);
      if (std::abs(got[i] - expect) > tolerance) {
        ++bad;
        ADD_FAILURE() << "output " << i << ": " << got[i] << ", want " << expect;
      }
    }
    EXPECT_TRUE(h.guardIntact("conv"));
  }
}

void expectConv(const ConvSpec& s) {
  SCOPED_TRACE(s.name);
  std::vector<nolkref::Conv2dShape> runs;
  for (int n : s.batches) runs.push_back(shapeOf(s, n, s.h, s.w));
  expectMatchesReference(s, convModel(s, s.c, {1, s.o, runs[0].out_h, runs[0].out_w}), runs);
}

class Conv2dCPUFP32 : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

TEST_F(Conv2dCPUFP32, GeneralRoad) {
  const ConvSpec cases[] = {
      {"3x3 s1 pad 1, C 3", 3, 7, 7, 4, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 1, 1, {1, 2, 1}},
      {"3x3 s2 asymmetric pads, C 5, Co 7", 5, 17, 7, 7, 3, 3, 2, 2, 1, 1, {1, 0, 2, 1}, true, 2, 4},
      {"5x5 s3 pad 2, C 16, no bias", 16, 17, 17, 16, 5, 5, 3, 3, 1, 1, {2, 2, 2, 2}, false, 0, 4, {2}},
      {"3x3 dilation 2 pad 2, hard swish", 4, 7, 17, 4, 3, 3, 1, 1, 2, 2, {2, 2, 2, 2}, true, 7, 1},
      {"3x3 s2 dilation 2, C 33, Co 64", 33, 17, 17, 64, 3, 3, 2, 2, 2, 2, {1, 1, 1, 1}, true, 1, 4},
      {"5x5 no pads, C 3, Co 64, tanh", 3, 7, 7, 64, 5, 5, 1, 1, 1, 1, {0, 0, 0, 0}, true, 4, 4, {1, 2, 1}},
      {"3x3 on one pixel: every window in the padding", 4, 1, 1, 7, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 0, 1},
      {"5x5 s2 pads top and left only, C 4, Co 4", 4, 33, 7, 4, 5, 5, 2, 1, 1, 1, {2, 0, 0, 1}, true, 8, 1},
  };
  for (const ConvSpec& s : cases) expectConv(s);
}

TEST_F(Conv2dCPUFP32, ImplicitAndValidPadding) {
  ConvSpec same{"tensorflow SAME 3x3 s2", 4, 33, 17, 4, 3, 3, 2, 2, 1, 1, {0, 0, 0, 0}, true, 2, 4, {1, 2, 1}};
  same.framework = "tensorflow";
  same.same = true;
  expectConv(same);
  ConvSpec same_dilated{"tflite SAME 3x3 dilation 2", 5, 7, 7, 7, 3, 3, 1, 1, 2, 2, {0, 0, 0, 0}, true, 1, 1};
  same_dilated.framework = "tflite";
  same_dilated.same = true;
  expectConv(same_dilated);
  ConvSpec valid{"tensorflow VALID 5x5", 3, 7, 7, 4, 5, 5, 1, 1, 1, 1, {0, 0, 0, 0}, true, 0, 1};
  valid.framework = "tensorflow";
  expectConv(valid);
}

// 1x1 kernels: with unit strides and no pads the matrix-product road (its splits and tilings by size);
// with a stride or pads the general road, which a 1x1 road treating output pixel p as input pixel p
// would get wrong.
TEST_F(Conv2dCPUFP32, OneByOne) {
  const ConvSpec cases[] = {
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
  for (const ConvSpec& s : cases) expectConv(s);
}

// A plane too small to pack, then one that packs into scratch the net did not plan at first, then back:
// the net plans the scratch again and every run matches.
TEST_F(Conv2dCPUFP32, InputGrowsPastThePlannedScratch) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    const ConvSpec s{"1x1", 16, 3, 3, 16, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, threads};
    ClassicModel model = convModel(s, s.c, {1, 16, 3, 3});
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
      ConvSpec s{"flattened", 5, 3, 3, 7, 1, 1, 1, 1, 1, 1, {0, 0, 0, 0}, true, 1, threads, {1, 2, 1}};
      s.framework = framework;
      // The natural weights [7, 45, 1, 1] are the same values as a [7, 5, 3, 3] kernel over the image.
      ConvSpec as_kernel = s;
      as_kernel.kh = as_kernel.kw = 3;
      ClassicModel model = convModel(s, 45, {1, 7, 1, 1});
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
  const ConvSpec s{"3x3", 5, 7, 7, 7, 3, 3, 1, 1, 1, 1, {1, 1, 1, 1}, true, 0, 1};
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
    ClassicModel model = convModel(s, s.c, {1, 7, 7, 7});
    c.mangle(model);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

// Only NC4HW4 is computed: a plain-layout net fails its forward instead of returning stale output.
TEST_F(Conv2dCPUFP32, PlainLayoutFailsTheForward) {
  *nolkllm::getLogLevel() = 4;
  const ConvSpec s{"3x3", 4, 5, 5, 4, 3, 3};
  ClassicModel model = convModel(s, s.c, {1, 4, 3, 3});
  model.data_format = 0;
  ClassicOpHarness h(std::move(model));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 4, 5, 5}, values(100, 1)));
  nolktest::LogCapture log;
  EXPECT_FALSE(h.forward());
  EXPECT_EQ(log.count("Conv2dCPUFP32: data format 0 is not computed; only NC4HW4 is."), 1) << log.dump();
}

TEST_F(Conv2dCPUFP32, DataTypesWithoutAnFp32LeafAreRefused) {
  *nolkllm::getLogLevel() = 4;
  const ConvSpec s{"3x3", 4, 5, 5, 4, 3, 3};
  ClassicModel model = convModel(s, s.c, {1, 4, 3, 3});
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
