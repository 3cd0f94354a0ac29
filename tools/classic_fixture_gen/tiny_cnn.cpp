#include "tools/classic_fixture_gen/tiny_cnn.h"

#include <cmath>

#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/conv_weights.h"

namespace nolkfixture {

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicWeight;
namespace lite = nolkllm::lite;

ConvWeights draw(int o, int i, int kh, int kw, uint32_t& state) {
  auto uniform = [&state](float limit) {
    state = state * 1664525u + 1013904223u;
    return (static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f) * limit;
  };
  ConvWeights w{o, i, kh, kw, std::vector<float>(static_cast<size_t>(o) * i * kh * kw), std::vector<float>(o)};
  const float limit = 1.0f / std::sqrt(static_cast<float>(i * kh * kw));
  for (float& v : w.kernel) v = uniform(limit);
  for (float& v : w.bias) v = uniform(0.1f);
  return w;
}

ClassicWeight floats(const std::vector<int32_t>& dims, const std::vector<float>& values) {
  ClassicWeight weight;
  weight.dims = dims;
  weight.bytes = nolktest::bytesOf(values);
  return weight;
}

// Convolution layer `name` over `bottom`, its kernel and bias appended to the model's weights.
void addConv(ClassicModel& model, const std::string& name, const std::string& bottom, const ConvWeights& w,
             bool depthwise, int stride, int pad, int activation, std::vector<int32_t> output) {
  const int first = static_cast<int>(model.weights.size());
  if (depthwise) {
    model.weights.push_back(floats({1, w.o, w.kh, w.kw}, nolktest::toBlocked(w.kernel, {1, w.o, w.kh, w.kw}, 4)));
  } else {
    model.weights.push_back(
        floats({w.o, w.i, w.kh, w.kw}, nolktest::packConvWeights(w.kernel, w.o, w.i, w.kh, w.kw, 4)));
  }
  std::vector<float> bias = w.bias;
  bias.resize(static_cast<size_t>((w.o + 3) / 4 * 4), 0.0f);
  model.weights.push_back(floats({w.o}, bias));
  ClassicLayer layer;
  layer.name = name;
  layer.type = depthwise ? "Depthwise" : "Convolution";
  layer.bottoms = {bottom};
  layer.outputs = {std::move(output)};
  layer.op_type = depthwise ? 4 : 1;
  layer.weights = {first, first + 1};
  const std::vector<uint8_t> pads(4, static_cast<uint8_t>(pad));
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(stride), static_cast<uint8_t>(stride)};
  const std::vector<uint8_t> dilations = {1, 1, 1, 1};
  const auto act = static_cast<uint8_t>(activation);
  layer.param = [=](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const auto p = fbb.CreateVector(pads), s = fbb.CreateVector(strides), d = fbb.CreateVector(dilations);
    if (depthwise) return lite::CreateDepthwiseParam(fbb, p, s, d, act, true, 1).Union();
    return lite::CreateConv2dParam(fbb, p, s, d, act, true, 1).Union();
  };
  model.layers.push_back(std::move(layer));
}

}  // namespace

TinyCnn tinyCnnWeights(uint32_t seed) {
  uint32_t state = seed * 2654435761u + 1u;
  TinyCnn net;
  net.conv1 = draw(12, TinyCnn::kInputChannels, 3, 3, state);
  net.dw = draw(12, 1, 3, 3, state);
  net.expand = draw(20, 12, 1, 1, state);
  net.project = draw(12, 20, 1, 1, state);
  net.logits = draw(TinyCnn::kClasses, 12, 1, 1, state);
  return net;
}

ClassicModel tinyCnnFp32Model(const TinyCnn& net, int max_batch) {
  constexpr int kPlane = TinyCnn::kInputSize / 2;
  ClassicModel model;
  model.framework = "pytorch";
  model.capacity_scale = max_batch;
  ClassicLayer data;
  data.name = "data";
  data.type = "DataInput";
  data.outputs = {{1, TinyCnn::kInputChannels, TinyCnn::kInputSize, TinyCnn::kInputSize}};
  model.layers.push_back(data);
  addConv(model, "conv1", "data", net.conv1, false, 2, 1, 2, {1, 12, kPlane, kPlane});
  addConv(model, "dw", "conv1", net.dw, true, 1, 1, 1, {1, 12, kPlane, kPlane});
  addConv(model, "expand", "dw", net.expand, false, 1, 0, 2, {1, 20, kPlane, kPlane});
  addConv(model, "project", "expand", net.project, false, 1, 0, 0, {1, 12, kPlane, kPlane});

  ClassicLayer add;
  add.name = "add";
  add.type = "Add";
  add.bottoms = {"project", "dw"};
  add.outputs = {{1, 12, kPlane, kPlane}};
  add.op_type = 13;
  add.param = [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateAddParam(fbb, 0).Union(); };
  model.layers.push_back(add);

  ClassicLayer pool;
  pool.name = "pool";
  pool.type = "Pooling";
  pool.bottoms = {"add"};
  pool.outputs = {{1, 12, 1, 1}};
  pool.op_type = 7;
  pool.param = [](flatbuffers::FlatBufferBuilder& fbb) {
    const std::vector<uint8_t> pads = {0, 0, 0, 0}, strides = {1, 1, 1, 1}, kernel = {1, 1, kPlane, kPlane};
    return lite::CreatePoolingParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(strides), fbb.CreateVector(kernel),
                                    0, 1, 0)
        .Union();
  };
  model.layers.push_back(pool);

  addConv(model, "logits", "pool", net.logits, false, 1, 0, 0, {1, TinyCnn::kClasses, 1, 1});

  ClassicLayer prob;
  prob.name = "prob";
  prob.type = "Softmax";
  prob.bottoms = {"logits"};
  prob.outputs = {{1, TinyCnn::kClasses, 1, 1}};
  prob.op_type = 11;
  prob.param = [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateSoftmaxParam(fbb, 0, 1).Union(); };
  model.layers.push_back(prob);
  model.outputs = {"logits", "prob"};
  return model;
}

std::vector<uint8_t> naturalWeightsDump(const TinyCnn& net) {
  std::vector<float> all;
  for (const ConvWeights* w : {&net.conv1, &net.dw, &net.expand, &net.project, &net.logits}) {
    all.insert(all.end(), w->kernel.begin(), w->kernel.end());
    all.insert(all.end(), w->bias.begin(), w->bias.end());
  }
  return nolktest::bytesOf(all);
}

}  // namespace nolkfixture
