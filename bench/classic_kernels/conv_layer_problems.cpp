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

std::vector<int8_t> bytes(size_t n, uint32_t seed) {
  std::vector<int8_t> v(n);
  uint32_t x = seed * 2654435761u + 1u;
  for (int8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<int8_t>(x >> 13);
  }
  return v;
}

nolktest::ClassicModel fp32Model(const LayerShape& s) {
  const bool depthwise = s.kind == LayerKind::kFp32Depthwise;
  const int k = s.kernel, in = depthwise ? 1 : s.channels;
  nolkfixture::ConvWeights w{s.out_channels, in, k, k,
                             nolktest::lcgImages(static_cast<size_t>(s.out_channels) * in * k * k, 7),
                             nolktest::lcgImages(static_cast<size_t>(s.out_channels), 11)};
  nolktest::ClassicModel model;
  nolkfixture::addInput(model, "data", {1, s.channels, s.height, s.width});
  nolkfixture::addConv(model, "conv", "data", w, depthwise, 1, (k - 1) / 2, kRelu,
                       {1, s.out_channels, s.height, s.width});
  return model;
}

nolktest::ClassicModel int8Model(const LayerShape& s) {
  const int k = s.kernel, o = s.out_channels;
  nolktest::QuantConvLayer l;
  l.c = s.channels, l.h = s.height, l.w = s.width;
  l.pads.fill((k - 1) / 2);
  l.input_scale = 0.05f, l.input_zero_point = -3;
  l.output_scale = 0.4f, l.output_zero_point = 5;
  nolktest::ClassicWeight kernel;
  kernel.dims = {o, s.channels, k, k};
  kernel.bytes = nolktest::bytesOf(
      nolktest::packConvWeights(bytes(static_cast<size_t>(o) * s.channels * k * k, 7), o, s.channels, k, k, 8));
  for (int c = 0; c < o; ++c) kernel.quant.scale.push_back(0.002f + 0.0001f * static_cast<float>(c % 7));
  kernel.quant.zero_point.assign(static_cast<size_t>(o), 0);
  std::vector<int32_t> bias;
  for (int c = 0; c < o; ++c) bias.push_back((c * 7919) % 4001 - 2000);
  return nolktest::quantConvModel(l, {1, o, s.height, s.width}, kernel, bias);
}

}  // namespace

const std::vector<LayerShape>& layerShapes() {
  static const std::vector<LayerShape> shapes = [] {
    std::vector<LayerShape> s;
    s.push_back({"layer_fp32_conv1x1/56x56/64-64", LayerKind::kFp32Conv, 64, 56, 56, 64, 1, false, false, 0.29,
                 "gemm_tile16_bias/depth64/oc64"});
    s.push_back({"layer_fp32_conv1x1/28x28/128-128", LayerKind::kFp32Conv, 128, 28, 28, 128, 1, false, true, 0.29});
    s.push_back({"layer_fp32_conv3x3/28x28/64-64", LayerKind::kFp32Conv, 64, 28, 28, 64, 3, false, true, 0.32,
                 "conv_row/3x3/ic64/pixels28"});
    s.push_back({"layer_fp32_dw3x3/56x56/64", LayerKind::kFp32Depthwise, 64, 56, 56, 64, 3, false, true, 0.38,
                 "depthwise_3x3/56x56"});
    const bool core_has_dot = nolkllm::cpuHasDotProd();
    for (bool dot : {false, true}) {
      if (dot && !core_has_dot) continue;
      const std::string twin = dot ? "_sdot" : "";
      s.push_back({"layer_int8" + twin + "_conv1x1/56x56/64-64", LayerKind::kInt8Conv, 64, 56, 56, 64, 1, dot, false,
                   dot ? 0.095 : 0.0, dot ? "int8_tile8x8_blocks_sdot/depth64/oc64" : ""});
      s.push_back({"layer_int8" + twin + "_conv1x1/28x28/128-128", LayerKind::kInt8Conv, 128, 28, 28, 128, 1, dot,
                   true, dot ? 0.095 : 0.0});
      s.push_back({"layer_int8" + twin + "_conv3x3/28x28/64-64", LayerKind::kInt8Conv, 64, 28, 28, 64, 3, dot, true,
                   dot ? 0.085 : 0.0, dot ? "int8_conv_tile_sdot/3x3/ic64" : ""});
    }
    return s;
  }();
  return shapes;
}

LayerProblem::LayerProblem(const LayerShape& shape) : shape_(shape) {
  const bool fp32 = shape.kind != LayerKind::kInt8Conv;
  harness_ = std::make_unique<nolktest::ClassicOpHarness>(fp32 ? fp32Model(shape) : int8Model(shape),
                                                          nolktest::ClassicOpOptions{1, shape.dot});
  const std::vector<int> dims = {1, shape.channels, shape.height, shape.width};
  const size_t values = static_cast<size_t>(shape.channels) * shape.height * shape.width;
  const bool given = harness_->status() == 0 &&
                     (fp32 ? harness_->setInput("data", dims, nolktest::toBlocked(nolktest::lcgImages(values, 3), dims, 4))
                           : harness_->setInput("data", dims, nolktest::toBlocked(bytes(values, 3), dims, 8)));
  if (!given || !harness_->forward()) {
    std::fprintf(stderr, "%s: the layer was not built (status %d)\n", shape.name.c_str(), harness_->status());
    std::exit(1);
  }
}

LayerProblem::~LayerProblem() = default;

void LayerProblem::run(int64_t times) {
  nolkllm::Operator* op = harness_->op("conv");
  for (int64_t i = 0; i < times; ++i) op->forward();
}

int64_t LayerProblem::macs() const {
  const LayerShape& s = shape_;
  const int64_t in_per_group = s.kind == LayerKind::kFp32Depthwise ? 1 : s.channels;
  return static_cast<int64_t>(s.height) * s.width * s.out_channels * in_per_group * s.kernel * s.kernel;
}

}  // namespace nolkbench
