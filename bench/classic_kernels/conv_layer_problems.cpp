#include "bench/classic_kernels/conv_layer_problems.h"

#include <cstdio>
#include <cstdlib>

#include "base/utils/cpu_features.h"
#include "inference/core/layer.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/conv_weights.h"

namespace nolkbench {

namespace {

constexpr uint8_t kConv2d = 1, kDepthwise = 4, kRelu = 1;

// Deterministic pseudo-random values in [-1, 1] and bytes.
std::vector<float> floats(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t x = seed * 2654435761u + 1u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(static_cast<int>(x >> 8) % 2001 - 1000) / 1000.0f;
  }
  return v;
}

std::vector<int8_t> bytes(size_t n, uint32_t seed) {
  std::vector<int8_t> v(n);
  uint32_t x = seed * 2654435761u + 1u;
  for (int8_t& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<int8_t>(x >> 13);
  }
  return v;
}

nolktest::ClassicLayer layerOf(const LayerShape& s) {
  const uint8_t pad = static_cast<uint8_t>((s.kernel - 1) / 2);
  const std::vector<uint8_t> pads = {pad, pad, pad, pad}, ones = {1, 1, 1, 1};
  const bool fp32 = s.kind != LayerKind::kInt8Conv;
  const uint8_t act = fp32 ? kRelu : 0;
  const bool depthwise = s.kind == LayerKind::kFp32Depthwise;
  nolktest::ClassicLayer op;
  op.name = "conv";
  op.type = "Convolution";
  op.op_type = depthwise ? kDepthwise : kConv2d;
  op.outputs = {{1, s.out_channels, s.height, s.width}};
  op.weights = {0, 1};
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    namespace lite = nolkllm::lite;
    const auto p = fbb.CreateVector(pads), st = fbb.CreateVector(ones), d = fbb.CreateVector(ones);
    if (depthwise) return lite::CreateDepthwiseParam(fbb, p, st, d, act, true, 1).Union();
    return lite::CreateConv2dParam(fbb, p, st, d, act, true, 1).Union();
  };
  return op;
}

nolktest::ClassicModel fp32Model(const LayerShape& s) {
  nolktest::ClassicModel model = nolktest::oneLayerModel({{1, s.channels, s.height, s.width}}, layerOf(s));
  const int k = s.kernel;
  nolktest::ClassicWeight kernel;
  if (s.kind == LayerKind::kFp32Depthwise) {
    kernel.dims = {1, s.channels, k, k};
    kernel.bytes = nolktest::bytesOf(nolktest::toBlocked(floats(static_cast<size_t>(s.channels) * k * k, 7),
                                                         kernel.dims, 4));
  } else {
    kernel.dims = {s.out_channels, s.channels, k, k};
    const std::vector<float> natural = floats(static_cast<size_t>(s.out_channels) * s.channels * k * k, 7);
    kernel.bytes = nolktest::bytesOf(nolktest::packConvWeights(natural, s.out_channels, s.channels, k, k, 4));
  }
  model.weights.push_back(kernel);
  std::vector<float> bias = floats(static_cast<size_t>(s.out_channels), 11);
  bias.resize(static_cast<size_t>((s.out_channels + 3) / 4 * 4), 0.0f);
  model.weights.push_back(nolktest::floatWeight({s.out_channels}, bias));
  return model;
}

nolktest::ClassicModel int8Model(const LayerShape& s) {
  nolktest::ClassicModel model = nolktest::oneLayerModel({{1, s.channels, s.height, s.width}}, layerOf(s));
  model.quantised(1, 0.05f, -3);
  model.layers[1].quant.scale = {0.4f};
  model.layers[1].quant.zero_point = {5};
  const int k = s.kernel, o = s.out_channels;
  nolktest::ClassicWeight kernel;
  kernel.dims = {o, s.channels, k, k};
  kernel.bytes = nolktest::bytesOf(
      nolktest::packConvWeights(bytes(static_cast<size_t>(o) * s.channels * k * k, 7), o, s.channels, k, k, 8));
  kernel.data_type = 1;
  kernel.has_quant = true;
  for (int c = 0; c < o; ++c) kernel.quant.scale.push_back(0.002f + 0.0001f * static_cast<float>(c % 7));
  kernel.quant.zero_point.assign(static_cast<size_t>(o), 0);
  model.weights.push_back(kernel);
  std::vector<int32_t> bias;
  for (int c = 0; c < (o + 7) / 8 * 8; ++c) bias.push_back(c < o ? (c * 7919) % 4001 - 2000 : 0);
  nolktest::ClassicWeight b;
  b.dims = {o};
  b.bytes = nolktest::bytesOf(bias);
  b.data_type = 3;  // int32
  model.weights.push_back(b);
  return model;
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
                     (fp32 ? harness_->setInput("data", dims, nolktest::toBlocked(floats(values, 3), dims, 4))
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
