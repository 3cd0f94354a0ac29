/*
 * Builds the whole-layer convolution problems of the kernel bench. Each LayerShape becomes a
 * one-layer model, either fp32 or int8/uint8 quantised, and LayerProblem loads it into an op
 * harness, feeds it a seeded blocked input and runs it once before anything is timed. layerShapes
 * lists every shape once per process and adds the dot-product variants of the 8-bit shapes only on
 * cores that have those instructions. run then calls the layer's own forward repeatedly, and macs
 * gives the multiply-adds per call that the bench turns into GFLOP/s or GOP/s. Weights, biases and
 * inputs come from fixed seeds, so every run and every repeat count sees the same data.
 */
#include "bench/classic_kernels/conv_layer_problems.h"

#include <cstdio>
#include <cstdlib>

#include "base/utils/cpu_features.h"
#include "inference/core/layer.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/classic_fixture/quant_conv_model.h"
#include "tests/support/classic_fixture/seeded_values.h"
#include "tools/classic_fixture_gen/net_layers.h"

namespace nolkbench {

namespace {

constexpr int kRelu = 1;

// Deterministic pseudo-random bytes: the seed is mixed by one multiplication, then each step
// advances a 32-bit linear congruential state (wrapping mod 2^32) and keeps that state shifted
// right by 13, truncated to one byte. Distinct seeds give the weights (7) and the inputs (3)
// distinct streams.
std::vector<int8_t> bytes(size_t n, uint32_t seed) {
  std::vector<int8_t> v(n);
  uint32_t x = seed * 2654435761u + 1u;
  for (int8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<int8_t>(x >> 13);
  }
  return v;
}

// One convolution named "conv" reading an input named "data", with seeded fp32 weights (seed 7)
// and bias (seed 11); a depthwise layer has one input channel per filter. Padding (k - 1) / 2
// keeps odd kernels centred: 0 for 1x1, 1 for 3x3, 3 for 7x7.
nolktest::ClassicModel fp32Model(const LayerShape& s) {
  const bool depthwise = s.depthwise();
  const int k = s.kernel, in = depthwise ? 1 : s.channels;
  nolkfixture::ConvWeights w{s.out_channels, in, k, k,
                             nolktest::lcgImages(static_cast<size_t>(s.out_channels) * in * k * k, 7),
                             nolktest::lcgImages(static_cast<size_t>(s.out_channels), 11)};
  nolktest::ClassicModel model;
  nolkfixture::addInput(model, "data", {1, s.channels, s.height, s.width});
  nolkfixture::addConv(model, "conv", "data", w, depthwise, s.stride, (k - 1) / 2, kRelu,
                       {1, s.out_channels, s.outHeight(), s.outWidth()});
  return model;
}

// int8: per-channel weight scales, weight zero point 0; uint8: one weight scale and zero point.
nolktest::ClassicModel quantModel(const LayerShape& s) {
  const bool is_signed = s.kind == LayerKind::kInt8Conv || s.kind == LayerKind::kInt8Depthwise;
  const int k = s.kernel, o = s.out_channels;
  nolktest::QuantConvLayer l;
  l.op_type = s.depthwise() ? 4 : 1;
  l.c = s.channels, l.h = s.height, l.w = s.width;
  l.sh = l.sw = s.stride;
  // The same padding is used on every side.
  l.pads.fill((k - 1) / 2);
  l.lite_type = is_signed ? 1 : 5;
  l.input_scale = 0.05f, l.input_zero_point = is_signed ? -3 : 131;
  l.output_scale = 0.4f, l.output_zero_point = is_signed ? 5 : 77;
  nolktest::ClassicWeight kernel;
  // Depthwise weights form one o x k x k filter set stored in blocks of 8 channels, while full
  // convolutions are packed by packConvWeights with the same block of 8.
  if (s.depthwise()) {
    kernel.dims = {1, o, k, k};
    kernel.bytes = nolktest::bytesOf(nolktest::toBlocked(bytes(static_cast<size_t>(o) * k * k, 7), kernel.dims, 8));
  } else {
    kernel.dims = {o, s.channels, k, k};
    kernel.bytes = nolktest::bytesOf(
        nolktest::packConvWeights(bytes(static_cast<size_t>(o) * s.channels * k * k, 7), o, s.channels, k, k, 8));
  }
  if (is_signed) {
    // Signed per-channel scales cycle through seven values by channel, from 0.002 up to 0.0026.
    for (int c = 0; c < o; ++c) kernel.quant.scale.push_back(0.002f + 0.0001f * static_cast<float>(c % 7));
    kernel.quant.zero_point.assign(static_cast<size_t>(o), 0);
  } else {
    kernel.quant.scale = {0.004f};
    kernel.quant.zero_point = {119};
  }
  std::vector<int32_t> bias;
  // Seeded biases lie in [-2000, 2000]: channel 1 gives 7919 % 4001 - 2000 = 1918.
  for (int c = 0; c < o; ++c) bias.push_back((c * 7919) % 4001 - 2000);
  return nolktest::quantConvModel(l, {1, o, s.outHeight(), s.outWidth()}, kernel, bias);
}

// Appends a shape: fp32 ones once; 8-bit ones in the plain form and, where the core has the dot-product
// instructions, in the "_sdot" form with `dot_target`.
struct ShapeList {
  std::vector<LayerShape> shapes;
  // This is read once, when the list is built, so the dot variants follow the core the bench runs
  // on.
  const bool core_has_dot = nolkllm::cpuHasDotProd();

  void fp32(const std::string& layer, LayerKind kind, int c, int h, int w, int o, int k, int stride, bool smoke,
            double target = 0.0, const std::string& kernel = "") {
    shapes.push_back({"layer_fp32_" + layer, kind, c, h, w, o, k, stride, false, smoke, target, kernel});
  }
  // Targets and main kernels of the dot-product layer and of the plain one.
  void quant(const char* type, const std::string& layer, LayerKind kind, int c, int h, int w, int o, int k,
             int stride, bool smoke, double dot_target = 0.0, const std::string& dot_kernel = "",
             double plain_target = 0.0, const std::string& plain_kernel = "") {
    // The plain form is always listed, but the "_sdot_" form only on cores with the dot-product
    // instructions. On other cores, --repeat of an sdot name therefore fails as an unknown shape.
    for (bool dot : {false, true}) {
      if (dot && !core_has_dot) continue;
      shapes.push_back({std::string("layer_") + type + (dot ? "_sdot_" : "_") + layer, kind, c, h, w, o, k, stride,
                        dot, smoke, dot ? dot_target : plain_target, dot ? dot_kernel : plain_kernel});
    }
  }
};

}  // namespace

const std::vector<LayerShape>& layerShapes() {
  // The list is built once, on the first call, and shared by registration, --repeat and the
  // summary. The smoke flag picks the sizes --smoke runs, and the target and kernel name are what
  // the summary and --list show beside the shape.
  static const std::vector<LayerShape> shapes = [] {
    using K = LayerKind;
    ShapeList s;
    s.fp32("conv1x1/56x56/64-64", K::kFp32Conv, 64, 56, 56, 64, 1, 1, false, 0.29, "gemm_tile16_bias/depth64/oc64");
    s.fp32("conv1x1/28x28/128-128", K::kFp32Conv, 128, 28, 28, 128, 1, 1, true, 0.29);
    s.fp32("conv3x3/28x28/64-64", K::kFp32Conv, 64, 28, 28, 64, 3, 1, true, 0.32);
    s.fp32("dw3x3/56x56/64", K::kFp32Depthwise, 64, 56, 56, 64, 3, 1, true, 0.38, "depthwise_3x3/56x56");
    // The layers whole networks spend their time in besides: small planes and thin channels (MobileNetV2
    // 0.5 at 96x96), stride 2 and the 3-channel stems (MobileNetV2, ResNet-18 at 64x64).
    s.fp32("conv1x1/3x3/160-1280", K::kFp32Conv, 160, 3, 3, 1280, 1, 1, false);
    s.fp32("conv1x1/48x48/8-48", K::kFp32Conv, 8, 48, 48, 48, 1, 1, false);
    s.fp32("conv1x1/48x48/16-8", K::kFp32Conv, 16, 48, 48, 8, 1, 1, false);
    s.fp32("conv1x1s2/16x16/64-128", K::kFp32Conv, 64, 16, 16, 128, 1, 2, true);
    s.fp32("conv3x3/2x2/512-512", K::kFp32Conv, 512, 2, 2, 512, 3, 1, false);
    s.fp32("conv3x3/4x4/256-256", K::kFp32Conv, 256, 4, 4, 256, 3, 1, true);
    s.fp32("conv3x3s2/8x8/128-256", K::kFp32Conv, 128, 8, 8, 256, 3, 2, true);
    s.fp32("conv3x3s2/96x96/3-16", K::kFp32Conv, 3, 96, 96, 16, 3, 2, true);
    s.fp32("conv7x7s2/64x64/3-64", K::kFp32Conv, 3, 64, 64, 64, 7, 2, false);
    s.fp32("dw3x3s2/48x48/48", K::kFp32Depthwise, 48, 48, 48, 48, 3, 2, true);
    s.fp32("dw3x3/6x6/192", K::kFp32Depthwise, 192, 6, 6, 192, 3, 1, true);
    s.fp32("dw3x3/3x3/480", K::kFp32Depthwise, 480, 3, 3, 480, 3, 1, true);

    s.quant("int8", "conv1x1/56x56/64-64", K::kInt8Conv, 64, 56, 56, 64, 1, 1, false, 0.095,
            "int8_tile8x8_blocks_sdot/depth64/oc64");
    s.quant("int8", "conv1x1/28x28/128-128", K::kInt8Conv, 128, 28, 28, 128, 1, 1, true, 0.095, "", 0.27);
    s.quant("int8", "conv3x3/28x28/64-64", K::kInt8Conv, 64, 28, 28, 64, 3, 1, true, 0.085,
            "int8_conv_tile_sdot/3x3/ic64", 0.26, "int8_conv_tile/3x3/ic64");
    s.quant("int8", "conv3x3/56x56/64-64", K::kInt8Conv, 64, 56, 56, 64, 3, 1, false, 0.0, "", 0.26,
            "int8_conv_tile/3x3/ic64");
    s.quant("int8", "conv1x1/3x3/160-1280", K::kInt8Conv, 160, 3, 3, 1280, 1, 1, false);
    s.quant("int8", "conv3x3s2/96x96/3-16", K::kInt8Conv, 3, 96, 96, 16, 3, 2, true);
    s.quant("int8", "dw3x3/24x24/96", K::kInt8Depthwise, 96, 24, 24, 96, 3, 1, false);
    s.quant("int8", "dw3x3s2/48x48/48", K::kInt8Depthwise, 48, 48, 48, 48, 3, 2, true);
    s.quant("int8", "dw3x3/6x6/192", K::kInt8Depthwise, 192, 6, 6, 192, 3, 1, false);
    s.quant("int8", "dw3x3/3x3/480", K::kInt8Depthwise, 480, 3, 3, 480, 3, 1, true);
    s.quant("uint8", "conv1x1/28x28/128-128", K::kUint8Conv, 128, 28, 28, 128, 1, 1, true);
    s.quant("uint8", "conv1x1/48x48/8-48", K::kUint8Conv, 8, 48, 48, 48, 1, 1, false);
    s.quant("uint8", "conv3x3/28x28/64-64", K::kUint8Conv, 64, 28, 28, 64, 3, 1, false);
    s.quant("uint8", "conv3x3s2/96x96/3-16", K::kUint8Conv, 3, 96, 96, 16, 3, 2, false);
    s.quant("uint8", "dw3x3/24x24/96", K::kUint8Depthwise, 96, 24, 24, 96, 3, 1, true);
    s.quant("uint8", "dw3x3s2/48x48/48", K::kUint8Depthwise, 48, 48, 48, 48, 3, 2, false);
    return s.shapes;
  }();
  return shapes;
}

LayerProblem::LayerProblem(const LayerShape& shape) : shape_(shape) {
  const bool fp32 = shape.fp32();
  harness_ = std::make_unique<nolktest::ClassicOpHarness>(fp32 ? fp32Model(shape) : quantModel(shape),
                                                          nolktest::ClassicOpOptions{1, shape.dot});
  // Inputs are fed already blocked: four channel lanes per block for fp32, eight for the 8-bit
  // models.
  const std::vector<int> dims = {1, shape.channels, shape.height, shape.width};
  const size_t values = static_cast<size_t>(shape.channels) * shape.height * shape.width;
  // setInput is only tried when the harness built the model, that is, when its status is 0.
  const bool given = harness_->status() == 0 &&
                     (fp32 ? harness_->setInput("data", dims, nolktest::toBlocked(nolktest::lcgImages(values, 3), dims, 4))
                           : harness_->setInput("data", dims, nolktest::toBlocked(bytes(values, 3), dims, 8)));
  // The 8-bit one-layer models name a depthwise layer "dw"; every other layer is "conv".
  op_ = harness_->op(!shape.fp32() && shape.depthwise() ? "dw" : "conv");
  // If the layer fails to build, take its input, be found or run one whole forward, the process
  // ends with status 1, so no timing or --repeat count is ever taken from a broken layer.
  if (!given || op_ == nullptr || !harness_->forward()) {
    std::fprintf(stderr, "%s: the layer was not built (status %d)\n", shape.name.c_str(), harness_->status());
    std::exit(1);
  }
}

LayerProblem::~LayerProblem() = default;

// Calls only this layer's forward, `times` times; zero or a negative count does nothing.
void LayerProblem::run(int64_t times) {
  for (int64_t i = 0; i < times; ++i) op_->forward();
}

// Multiply-adds are output positions x output channels x inputs per filter x k^2, with one input
// per filter for depthwise. A 56 x 56 output of a 1x1 64-to-64 conv gives 56*56*64*64 =
// 12,845,056, and a 56 x 56 depthwise 3x3 over 64 channels gives 56*56*64*9 = 1,806,336.
int64_t LayerProblem::macs() const {
  const LayerShape& s = shape_;
  const int64_t in_per_group = s.depthwise() ? 1 : s.channels;
  return static_cast<int64_t>(s.outHeight()) * s.outWidth() * s.out_channels * in_per_group * s.kernel * s.kernel;
}

}  // namespace nolkbench
