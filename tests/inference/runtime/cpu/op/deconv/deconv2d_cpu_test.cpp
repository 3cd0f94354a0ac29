// DeConv2D fp32 (op 97) through real lite models: weights packed in the model's 4x4 block layout, raw
// NC4HW4 blocks in and out, every output compared with a double textbook transposed convolution of the
// natural data. The table covers explicit pads (caffe, pytorch, onnx; symmetric, asymmetric, larger than
// the kernel), tensorflow SAME, strides 1 to 3, dilation 2, one input and one output channel, bias with
// fused and unfused activations, channel counts with padding lanes, 1 and 4 threads, batch and size
// changes; then the rotated kernel and the refused layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "inference/runtime/cpu/arm/fp32/deconv2d_cpu_fp32.h"
#include "reference/activation_reference.h"
#include "reference/deconv_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

struct DeconvCase {
  const char* name;
  int c, h, w, o, kh, kw, sh, sw;
  std::array<int, 4> pads;  // top, right, bottom, left
  bool bias = true;
  int activation = 0;
  int threads = 1;
  std::string framework = "caffe";
  int dilation = 1;
  std::vector<std::array<int, 3>> runs = {{1, 0, 0}};  // batch, height, width (0: the case's)
};

std::vector<float> deconvValues(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<int>(x >> 8) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

bool explicitPads(const DeconvCase& s) { return s.framework != "tensorflow" && s.framework != "tflite"; }

// The output shape and the leading pads the frameworks define for an input of h x w.
nolkref::DeconvShape shapeOf(const DeconvCase& s, int n, int h, int w) {
  const int eh = (s.kh - 1) * s.dilation + 1, ew = (s.kw - 1) * s.dilation + 1;
  nolkref::DeconvShape r{n, s.c, h, w, s.o, s.kh, s.kw, s.sh, s.sw, s.dilation, s.dilation, s.pads[0], s.pads[3], 0, 0};
  if (explicitPads(s)) {
    r.out_h = (h - 1) * s.sh + eh - s.pads[0] - s.pads[2];
    r.out_w = (w - 1) * s.sw + ew - s.pads[3] - s.pads[1];
  } else {
    r.out_h = s.sh * h;
    r.out_w = s.sw * w;
    r.pad_top = (s.pads[0] + s.pads[2]) / 2;
    r.pad_left = (s.pads[1] + s.pads[3]) / 2;
  }
  return r;
}

ClassicModel deconvModel(const DeconvCase& s, uint8_t padding_method = 0) {
  const nolkref::DeconvShape first = shapeOf(s, 1, s.h, s.w);
  ClassicLayer op;
  op.name = "deconv";
  op.op_type = 97;
  op.outputs = {{1, s.o, first.out_h, first.out_w}};
  const std::vector<uint8_t> pads(s.pads.begin(), s.pads.end());
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(s.sh), static_cast<uint8_t>(s.sw)};
  const std::vector<uint8_t> dilations = {1, 1, static_cast<uint8_t>(s.dilation), static_cast<uint8_t>(s.dilation)};
  const uint8_t act = static_cast<uint8_t>(s.activation);
  const bool bias = s.bias;
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateDeConv2DParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(strides),
                                              fbb.CreateVector(dilations), act, bias, padding_method)
        .Union();
  };
  op.weights = bias ? std::vector<int>{0, 1} : std::vector<int>{0};
  ClassicModel model = nolktest::oneLayerModel({{1, s.c, s.h, s.w}}, op);
  model.framework = s.framework;
  model.capacity_scale = 16;
  nolktest::ClassicWeight kernel;
  kernel.dims = {s.o, s.c, s.kh, s.kw};
  kernel.bytes = nolktest::bytesOf(
      nolktest::packConvWeights(deconvValues(static_cast<size_t>(s.o) * s.c * s.kh * s.kw, 7), s.o, s.c, s.kh, s.kw, 4));
  model.weights.push_back(kernel);
  if (bias) {
    std::vector<float> b = deconvValues(static_cast<size_t>(s.o), 11);
    b.resize(static_cast<size_t>((s.o + 3) / 4 * 4), 0.0f);
    nolktest::ClassicWeight t;
    t.dims = {s.o};
    t.bytes = nolktest::bytesOf(b);
    model.weights.push_back(t);
  }
  return model;
}

void expectDeconv(const DeconvCase& s) {
  SCOPED_TRACE(s.name);
  ClassicOpHarness h(deconvModel(s), {s.threads});
  ASSERT_EQ(h.status(), 0);
  const std::vector<float> weights = deconvValues(static_cast<size_t>(s.o) * s.c * s.kh * s.kw, 7);
  const std::vector<float> bias = s.bias ? deconvValues(static_cast<size_t>(s.o), 11) : std::vector<float>();
  for (size_t run = 0; run < s.runs.size(); ++run) {
    const int n = s.runs[run][0], ih = s.runs[run][1] ? s.runs[run][1] : s.h, iw = s.runs[run][2] ? s.runs[run][2] : s.w;
    SCOPED_TRACE(testing::Message() << "input [" << n << ", " << s.c << ", " << ih << ", " << iw << "]");
    const nolkref::DeconvShape shape = shapeOf(s, n, ih, iw);
    const std::vector<int> in_dims = {n, s.c, ih, iw};
    const std::vector<float> input = deconvValues(static_cast<size_t>(n) * s.c * ih * iw, 100 + static_cast<uint32_t>(run));
    ASSERT_TRUE(h.setInput("data", in_dims, nolktest::toBlocked(input, in_dims, 4)));
    ASSERT_TRUE(h.forward());
    const std::vector<int> out_dims = {n, s.o, shape.out_h, shape.out_w};
    ASSERT_EQ(h.feature("deconv")->dims_, out_dims);
    const std::vector<float> got = nolktest::fromBlocked(h.output<float>("deconv"), out_dims, 4);
    const std::vector<double> want = nolkref::deconv2d(input, weights, bias, shape);
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
      const double expect = nolkref::activationReference(s.activation, want[i]);
      const double tolerance = 1e-5 * (std::abs(want[i]) + s.c * s.kh * s.kw * 0.1) +
                               nolkref::activationTolerance(s.activation, expect);
      if (std::abs(got[i] - expect) > tolerance) {
        ++bad;
        ADD_FAILURE() << "output " << i << ": " << got[i] << ", want " << expect;
      }
    }
    EXPECT_TRUE(h.guardIntact("deconv"));
  }
}

class DeConv2DCPUFP32 : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

TEST_F(DeConv2DCPUFP32, MatchesTheTextbookTransposedConvolution) {
  std::vector<DeconvCase> cases = {
      {"4x4 s2 pads 1, C 3, Co 8", 3, 5, 5, 8, 4, 4, 2, 2, {1, 1, 1, 1}},
      {"3x3 s2 pads 1 on 4x4: 7x7, ReLU fused", 5, 4, 4, 7, 3, 3, 2, 2, {1, 1, 1, 1}, true, 1, 4},
      {"2x2 s2 no pads, pytorch, no bias", 4, 3, 5, 4, 2, 2, 2, 2, {0, 0, 0, 0}, false, 0, 1, "pytorch"},
      {"one channel 4x4 s2 pads 1", 1, 4, 3, 1, 4, 4, 2, 2, {1, 1, 1, 1}, true, 0, 1, "onnx"},
      {"one channel 3x3 s1 pads 1, ReLU6", 1, 5, 4, 1, 3, 3, 1, 1, {1, 1, 1, 1}, true, 2},
      {"asymmetric pads, strides 3 and 1, sigmoid after the bias", 6, 3, 4, 5, 3, 2, 3, 1, {0, 1, 2, 0}, true, 5, 4},
      {"pads larger than the kernel", 4, 7, 6, 4, 3, 3, 1, 1, {3, 2, 3, 2}, true, 0, 1},
      {"dilation 2, 3x3 s2 pads 1", 3, 4, 4, 6, 3, 3, 2, 2, {1, 1, 1, 1}, true, 0, 4, "onnx", 2},
  };
  cases[0].runs = {{1, 0, 0}, {2, 0, 0}, {1, 7, 3}, {1, 0, 0}};
  cases[1].runs = {{1, 0, 0}, {2, 0, 0}, {1, 0, 0}};
  for (const DeconvCase& s : cases) expectDeconv(s);
}

// tensorflow SAME: the output is stride x input and the model's pads are re-split, the extra one after.
TEST_F(DeConv2DCPUFP32, TensorflowSame) {
  std::vector<DeconvCase> cases = {
      {"3x3 s2 pads [0, 1, 1, 0] on 4x4: 8x8", 4, 4, 4, 5, 3, 3, 2, 2, {0, 1, 1, 0}, true, 1, 4, "tensorflow"},
      {"4x4 s2 no pads", 3, 3, 5, 4, 4, 4, 2, 2, {0, 0, 0, 0}, false, 0, 1, "tensorflow"},
      {"3x3 s1 pads 1", 2, 5, 5, 3, 3, 3, 1, 1, {1, 1, 1, 1}, true, 0, 1, "tflite"},
      // The explicit rule would give 3 x 3 here; the scratch must follow the 5 x 5 actually computed.
      {"3x3 s1 pads 2", 2, 5, 5, 3, 3, 3, 1, 1, {2, 2, 2, 2}, true, 0, 1, "tflite"},
  };
  cases[0].runs = {{1, 0, 0}, {2, 5, 3}, {1, 0, 0}};
  for (const DeconvCase& s : cases) expectDeconv(s);
}

// Kernel block (ob, ib, y, x) moves to (ob, ib, kh - 1 - y, kw - 1 - x): a 3x3 block at (0, 0) lands at (2, 2).
TEST_F(DeConv2DCPUFP32, RotatedKernel) {
  const int kh = 3, kw = 2;
  std::vector<float> kernel(2 * 1 * kh * kw * 16);
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<float>(i);
  const std::vector<float> rotated = nolkllm::rotateDeconvKernelFp32(kernel.data(), 2, 1, kh, kw);
  ASSERT_EQ(rotated.size(), kernel.size());
  for (int ob = 0; ob < 2; ++ob)
    for (int y = 0; y < kh; ++y)
      for (int x = 0; x < kw; ++x)
        for (int e = 0; e < 16; ++e)
          ASSERT_EQ(rotated[((ob * kh + kh - 1 - y) * kw + kw - 1 - x) * 16 + e], kernel[((ob * kh + y) * kw + x) * 16 + e]);
  std::vector<float> square(9 * 16, 0.0f);
  for (int e = 0; e < 16; ++e) square[e] = 1.0f;
  const std::vector<float> turned = nolkllm::rotateDeconvKernelFp32(square.data(), 1, 1, 3, 3);
  EXPECT_EQ(std::count(turned.begin() + 8 * 16, turned.end(), 1.0f), 16);
}

TEST_F(DeConv2DCPUFP32, RefusedLayers) {
  *nolkllm::getLogLevel() = 4;
  for (const char* framework : {"caffe", "pytorch", "tensorflow"}) {
    SCOPED_TRACE(framework);
    DeconvCase s{"VALID", 4, 4, 4, 4, 3, 3, 2, 2, {1, 1, 1, 1}};
    s.framework = framework;
    nolktest::LogCapture log;
    ClassicOpHarness h(deconvModel(s, 1));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count("DeConv2DCPU: not support valid padding yet."), 1) << log.dump();
  }
  {
    // A kernel tensor smaller than its blocked shape.
    ClassicModel model = deconvModel({"", 5, 4, 4, 3, 3, 3, 2, 2, {1, 1, 1, 1}});
    model.weights[0].bytes.resize(model.weights[0].bytes.size() / 2);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
  }
  {
    // A bias declaring fewer values than the 6 output channels, rounding up to the two blocks it holds.
    ClassicModel model = deconvModel({"", 4, 4, 4, 6, 3, 3, 2, 2, {1, 1, 1, 1}});
    model.weights[1].dims = {5};
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count("DeConv2DCPU: weight tensor [] declares 5 values for 6 channels."), 1) << log.dump();
  }
  for (int code : {3, 12}) {
    // An activation the kernels do not compute would leave the output without it.
    DeconvCase s{"uncomputed activation", 4, 4, 4, 4, 3, 3, 2, 2, {1, 1, 1, 1}};
    s.activation = code;
    nolktest::LogCapture log;
    ClassicOpHarness h(deconvModel(s));
    EXPECT_EQ(h.status(), 301) << code;
    EXPECT_EQ(log.count(nolkref::uncomputedActivationMessage(code)), 1) << log.dump();
  }
  {
    // An input of other channels than the kernel's.
    ClassicOpHarness h(deconvModel({"", 4, 4, 4, 3, 3, 3, 2, 2, {1, 1, 1, 1}}));
    ASSERT_EQ(h.status(), 0);
    nolktest::LogCapture log;
    EXPECT_FALSE(h.setInput("data", {1, 8, 4, 4}, std::vector<float>(8 * 16)));
    EXPECT_EQ(log.count("DeConv2DCPU: kernel of 4 input channels for an input of 8."), 1) << log.dump();
  }
}

}  // namespace
