/*
 * Builds nets of natural weights and turns a finished NaturalNet into lite models and a raw weight
 * dump. NaturalNetBuilder appends NetLayers one by one and draws every weight from one linear
 * congruential state, so the seed and the call order together fix every value. It tracks each
 * layer's output channels and size from its first bottom. naturalNetModel walks the layers in
 * order behind a DataInput layer. A ConvPacker appends each weighted layer's kernel and bias
 * before the layer refers to them by index; packFp32 is the fp32 packer.
 */
#include "tools/classic_fixture_gen/natural_net.h"

#include <cmath>
#include <stdexcept>

#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/classic_fixture/seeded_values.h"

namespace nolkfixture {

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
namespace lite = nolkllm::lite;

// Rounds the length up to whole 4-float blocks with zero fill, so 102 biases become 104. The
// vector is taken by value, so the caller's copy keeps its length.
std::vector<float> paddedToBlocks(std::vector<float> v) {
  v.resize((v.size() + 3) / 4 * 4, 0.0f);
  return v;
}

// Every layer's one output is recorded as batch 1 at the layer's channels and square size.
ClassicLayer layerOf(const NetLayer& l, const char* type, uint8_t op_type) {
  ClassicLayer layer;
  layer.name = l.name;
  layer.type = type;
  layer.bottoms = l.bottoms;
  layer.outputs = {{1, l.channels, l.size, l.size}};
  layer.op_type = op_type;
  return layer;
}

// The folded kernel packed into the fp32 layouts (NC4HW4), then the bias in whole blocks.
void packFp32(const NetLayer& l, std::vector<nolktest::ClassicWeight>& weights) {
  const ConvWeights w = foldedConv(l);
  // Each depthwise output channel has one input, so its kernel goes into the blocked layout as [1,
  // o, kh, kw] rather than through the convolution packing.
  if (l.op == NetOp::kDepthwise) {
    const std::vector<int> dims = {1, w.o, w.kh, w.kw};
    weights.push_back(nolktest::floatWeight({1, w.o, w.kh, w.kw}, nolktest::toBlocked(w.kernel, dims, 4)));
  } else {
    weights.push_back(
        nolktest::floatWeight({w.o, w.i, w.kh, w.kw}, nolktest::packConvWeights(w.kernel, w.o, w.i, w.kh, w.kw, 4)));
  }
  weights.push_back(nolktest::floatWeight({w.o}, paddedToBlocks(w.bias)));
}

// Convolution, depthwise and fully connected layers over the weights `pack` appends.
ClassicLayer convLayer(ClassicModel& model, const NetLayer& l, const ConvPacker& pack) {
  // Index of the first weight the packer appends. The layer reads first as its kernel and first +
  // 1 as its bias, so a packer must append exactly those two, in that order.
  const int first = static_cast<int>(model.weights.size());
  pack(l, model.weights);

  ClassicLayer layer = l.op == NetOp::kDepthwise        ? layerOf(l, "Depthwise", 4)
                       : l.op == NetOp::kFullyConnected ? layerOf(l, "FullyConnected", 10)
                                                        : layerOf(l, "Convolution", 1);
  layer.weights = {first, first + 1};
  const std::vector<uint8_t> pads(4, static_cast<uint8_t>(l.pad));
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(l.stride), static_cast<uint8_t>(l.stride)};
  const std::vector<uint8_t> dilations = {1, 1, 1, 1};
  const auto act = static_cast<uint8_t>(l.activation);
  const NetOp op = l.op;
  // The writer captures copies of pads, strides, dilations, activation and op, so it holds no
  // reference to l or to these locals when it is called.
  layer.param = [=](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    if (op == NetOp::kFullyConnected) return lite::CreateFullyConnectedParam(fbb, act, 0, 0, true).Union();
    const auto p = fbb.CreateVector(pads), s = fbb.CreateVector(strides), d = fbb.CreateVector(dilations);
    if (op == NetOp::kDepthwise) return lite::CreateDepthwiseParam(fbb, p, s, d, act, true, 1).Union();
    return lite::CreateConv2dParam(fbb, p, s, d, act, true, 1).Union();
  };
  return layer;
}

ClassicLayer poolLayer(const NetLayer& l) {
  ClassicLayer layer = layerOf(l, "Pooling", 7);
  // Max pooling passes flag 1. The global average pool passes 0 and takes its whole-map window
  // from kernel, which globalAveragePool sets to the input size.
  const bool max = l.op == NetOp::kMaxPool;
  const std::vector<uint8_t> pads(4, static_cast<uint8_t>(l.pad));
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(l.stride), static_cast<uint8_t>(l.stride)};
  const std::vector<uint8_t> window = {1, 1, static_cast<uint8_t>(l.kernel), static_cast<uint8_t>(l.kernel)};
  layer.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return lite::CreatePoolingParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(strides), fbb.CreateVector(window),
                                    0, 1, max ? 1 : 0)
        .Union();
  };
  return layer;
}

}  // namespace

ConvWeights foldedConv(const NetLayer& layer) {
  ConvWeights w = layer.conv;
  // A bias-free convolution is given zeros, so folding always has a bias to shift and the result
  // always carries o biases.
  if (w.bias.empty()) w.bias.assign(static_cast<size_t>(w.o), 0.0f);
  // Without batch-norm statistics, only the zero bias is added.
  if (layer.bn.gamma.empty()) return w;
  // Kernels are OIHW, so each output channel owns a contiguous run of i * kh * kw values, for
  // example 144 for a 16-input 3x3 kernel.
  const size_t per_channel = w.kernel.size() / static_cast<size_t>(w.o);
  for (int o = 0; o < w.o; ++o) {
    const double s = layer.bn.gamma[o] / std::sqrt(static_cast<double>(layer.bn.var[o]) + kBatchNormEpsilon);
    for (size_t k = 0; k < per_channel; ++k) {
      float& v = w.kernel[o * per_channel + k];
      v = static_cast<float>(v * s);
    }
    // Example: gamma 0.5 and var 0.25 give s of about 1.0, so with bias 0, mean 0.1 and beta 0.2
    // the folded bias is (0 - 0.1) * 1 + 0.2 = 0.1.
    w.bias[o] = static_cast<float>((static_cast<double>(w.bias[o]) - layer.bn.mean[o]) * s + layer.bn.beta[o]);
  }
  return w;
}

// The seed is mixed into the starting state; seed 0 starts at state 1.
NaturalNetBuilder::NaturalNetBuilder(int in_channels, int in_size, uint32_t seed)
    : state_(seed * 2654435761u + 1u) {
  net_.in_channels = in_channels;
  net_.in_size = in_size;
}

std::vector<float> NaturalNetBuilder::uniform(size_t count, float low, float high) {
  std::vector<float> v(count);
  for (float& f : v) {
    state_ = state_ * 1664525u + 1013904223u;
    // Each draw advances the 32-bit state with wraparound and keeps its top 24 bits. That value,
    // divided by 2^24, lies in [0, 1), so results lie between low and high.
    f = low + static_cast<float>(state_ >> 8) / 16777216.0f * (high - low);
  }
  return v;
}

const NetLayer* NaturalNetBuilder::find(const std::string& name) const {
  for (const NetLayer& l : net_.layers) {
    if (l.name == name) return &l;
  }
  // Unknown names throw std::invalid_argument, except NaturalNet::kInput, which returns nullptr to
  // stand for the image. The first layer with a matching name wins.
  if (name != NaturalNet::kInput) throw std::invalid_argument("no layer " + name);
  return nullptr;
}

int NaturalNetBuilder::channelsOf(const std::string& layer) const {
  const NetLayer* l = find(layer);
  // A nullptr from find means the image, so the net's input channels answer.
  return l ? l->channels : net_.in_channels;
}

int NaturalNetBuilder::sizeOf(const std::string& layer) const {
  const NetLayer* l = find(layer);
  return l ? l->size : net_.in_size;
}

NetLayer& NaturalNetBuilder::append(NetOp op, const std::string& name, std::vector<std::string> bottoms) {
  NetLayer l;
  l.op = op;
  l.name = name;
  // A new layer starts with its first bottom's channels and size, and callers overwrite them when
  // the op changes the shape; bottoms must not be empty.
  l.channels = channelsOf(bottoms.front());
  l.size = sizeOf(bottoms.front());
  l.bottoms = std::move(bottoms);
  net_.layers.push_back(std::move(l));
  // The reference is only good until the next append, since push_back may reallocate layers; every
  // caller finishes with it before appending again.
  return net_.layers.back();
}

std::string NaturalNetBuilder::convBn(const std::string& name, const std::string& bottom, int channels, int kernel,
                                      int stride, int activation, bool depthwise) {
  // A depthwise kernel has one input per output channel, so its fan-in and its kernel length both
  // use in = 1.
  const int in = depthwise ? 1 : channelsOf(bottom);
  ConvWeights w{channels, in, kernel, kernel, {}, {}};
  // He-uniform bound: 16 inputs with a 1x1 kernel give sqrt(6 / 16) = 0.61, and a depthwise 3x3
  // gives sqrt(6 / 9) = 0.82.
  const float limit = std::sqrt(6.0f / static_cast<float>(in * kernel * kernel));
  // Draws go kernel, then gamma, beta, mean and var. Reordering them or adding a draw changes
  // every later weight of the net for the same seed.
  w.kernel = uniform(static_cast<size_t>(channels) * in * kernel * kernel, -limit, limit);
  BatchNormWeights bn;
  bn.gamma = uniform(channels, 0.5f, 1.5f);
  bn.beta = uniform(channels, -0.2f, 0.2f);
  bn.mean = uniform(channels, -0.2f, 0.2f);
  bn.var = uniform(channels, 0.5f, 1.5f);

  NetLayer& l = append(depthwise ? NetOp::kDepthwise : NetOp::kConv, name, {bottom});
  l.conv = std::move(w);
  l.bn = std::move(bn);
  l.kernel = kernel;
  l.stride = stride;
  // Padding by kernel / 2 keeps the size at stride 1 for odd kernels.
  l.pad = kernel / 2;
  l.activation = activation;
  l.channels = channels;
  // Example: 96 x 96 with kernel 3, stride 2 and pad 1 gives (96 + 2 - 3) / 2 + 1 = 48.
  l.size = (l.size + 2 * l.pad - kernel) / stride + 1;
  return name;
}

std::string NaturalNetBuilder::add(const std::string& name, const std::string& a, const std::string& b,
                                   int activation) {
  append(NetOp::kAdd, name, {a, b}).activation = activation;
  return name;
}

std::string NaturalNetBuilder::maxPool(const std::string& name, const std::string& bottom, int kernel, int stride,
                                       int pad) {
  NetLayer& l = append(NetOp::kMaxPool, name, {bottom});
  l.kernel = kernel;
  l.stride = stride;
  l.pad = pad;
  l.size = (l.size + 2 * pad - kernel) / stride + 1;
  return name;
}

std::string NaturalNetBuilder::globalAveragePool(const std::string& name, const std::string& bottom) {
  NetLayer& l = append(NetOp::kGlobalAveragePool, name, {bottom});
  // The window spans the whole input map, so with the default stride 1 and pad 0 the output is 1 x
  // 1.
  l.kernel = l.size;
  l.size = 1;
  return name;
}

std::string NaturalNetBuilder::fullyConnected(const std::string& name, const std::string& bottom, int classes) {
  const int in = channelsOf(bottom);
  // The bound is 1 / sqrt(fan-in), so 1280 inputs give about 0.028; the kernel is drawn before the
  // bias. The layer keeps its bottom's size.
  const float limit = 1.0f / std::sqrt(static_cast<float>(in));
  ConvWeights w{classes, in, 1, 1, uniform(static_cast<size_t>(classes) * in, -limit, limit), {}};
  w.bias = uniform(classes, -limit, limit);
  NetLayer& l = append(NetOp::kFullyConnected, name, {bottom});
  l.conv = std::move(w);
  l.channels = classes;
  return name;
}

ClassicModel naturalNetModel(const NaturalNet& net, int max_batch, const ConvPacker& pack) {
  ClassicModel model;
  model.framework = "pytorch";
  model.capacity_scale = max_batch;
  ClassicLayer data;
  data.name = NaturalNet::kInput;
  data.type = "DataInput";
  data.outputs = {{1, net.in_channels, net.in_size, net.in_size}};
  model.layers.push_back(data);
  for (const NetLayer& l : net.layers) {
    switch (l.op) {
      case NetOp::kConv:
      case NetOp::kDepthwise:
      case NetOp::kFullyConnected:
        // FullyConnected layers share this path with their [classes, in, 1, 1] kernel.
        model.layers.push_back(convLayer(model, l, pack));
        break;
      case NetOp::kAdd: {
        ClassicLayer add = layerOf(l, "Add", 13);
        const auto act = static_cast<uint8_t>(l.activation);
        add.param = [act](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateAddParam(fbb, act).Union(); };
        model.layers.push_back(std::move(add));
        break;
      }
      case NetOp::kMaxPool:
      case NetOp::kGlobalAveragePool:
        model.layers.push_back(poolLayer(l));
        break;
    }
  }
  // The last layer in net order is the only output, so net.layers must not be empty.
  model.outputs = {net.layers.back().name};
  return model;
}

ClassicModel naturalNetFp32Model(const NaturalNet& net, int max_batch) {
  return naturalNetModel(net, max_batch, packFp32);
}

std::vector<uint8_t> naturalWeightsDump(const NaturalNet& net) {
  std::vector<float> all;
  // Empty arrays add nothing, so layers without a bias or batch norm contribute only what they
  // hold.
  for (const NetLayer& l : net.layers) {
    for (const std::vector<float>* v :
         {&l.conv.kernel, &l.conv.bias, &l.bn.gamma, &l.bn.beta, &l.bn.mean, &l.bn.var}) {
      all.insert(all.end(), v->begin(), v->end());
    }
  }
  return nolktest::bytesOf(all);
}

std::vector<float> seededImages(int n, int channels, int size, uint32_t seed) {
  // One stream of n * channels * size * size values from the seed.
  return nolktest::lcgImages(static_cast<size_t>(n) * channels * size * size, seed);
}

}  // namespace nolkfixture
