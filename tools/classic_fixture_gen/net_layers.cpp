/*
 * Helpers that draw and dump natural weights and append fp32 layers and their weights to a
 * ClassicModel for hand-built fixture nets. Weighted layers first append their kernel and bias to
 * the model's weight list, then append a layer that points at those two indices. addLayer is the
 * common path that pushes each layer with its output shape and parameter writer.
 */
#include "tools/classic_fixture_gen/net_layers.h"

#include <cmath>

#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/classic_fixture/seeded_values.h"

namespace nolkfixture {

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::floatWeight;
namespace lite = nolkllm::lite;

// Kernel and bias of `w` appended to the model's weights; returns the kernel's position.
int addKernelAndBias(ClassicModel& model, const ConvWeights& w, bool depthwise) {
  // The kernel lands at first and the bias at first + 1, and the layer helpers rely on that order.
  const int first = static_cast<int>(model.weights.size());
  if (depthwise) {
    model.weights.push_back(floatWeight({1, w.o, w.kh, w.kw}, nolktest::toBlocked(w.kernel, {1, w.o, w.kh, w.kw}, 4)));
  } else {
    model.weights.push_back(
        floatWeight({w.o, w.i, w.kh, w.kw}, nolktest::packConvWeights(w.kernel, w.o, w.i, w.kh, w.kw, 4)));
  }
  std::vector<float> bias = w.bias;
  // The bias is padded with zeros to whole 4-float blocks, so 10 channels become 12, while dims
  // still say o.
  bias.resize(static_cast<size_t>((w.o + 3) / 4 * 4), 0.0f);
  model.weights.push_back(floatWeight({w.o}, bias));
  return first;
}

}  // namespace

ConvWeights drawConv(int o, int i, int kh, int kw, uint32_t& state, float gain) {
  // The bias holds o values, and both arrays are filled below from the same state.
  ConvWeights w{o, i, kh, kw, std::vector<float>(static_cast<size_t>(o) * i * kh * kw), std::vector<float>(o)};
  // Example: 3 inputs and a 3x3 kernel at gain 1 give 1 / sqrt(27), about 0.19.
  const float limit = gain / std::sqrt(static_cast<float>(i * kh * kw));
  // The state advances in place, kernel first and then bias, so the caller's next draw continues
  // the same stream.
  for (float& v : w.kernel) v = nolktest::nextUniform(state, limit);
  for (float& v : w.bias) v = nolktest::nextUniform(state, 0.1f);
  return w;
}

void appendWeights(std::vector<float>& dump, const ConvWeights& w) {
  dump.insert(dump.end(), w.kernel.begin(), w.kernel.end());
  dump.insert(dump.end(), w.bias.begin(), w.bias.end());
}

nolktest::ParamWriter convParam(bool depthwise, int stride, int pad, int activation) {
  const std::vector<uint8_t> pads(4, static_cast<uint8_t>(pad));
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(stride), static_cast<uint8_t>(stride)};
  const std::vector<uint8_t> dilations = {1, 1, 1, 1};
  const auto act = static_cast<uint8_t>(activation);
  // The writer captures copies, so it outlives the arguments.
  return [=](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const auto p = fbb.CreateVector(pads), s = fbb.CreateVector(strides), d = fbb.CreateVector(dilations);
    if (depthwise) return lite::CreateDepthwiseParam(fbb, p, s, d, act, true, 1).Union();
    return lite::CreateConv2dParam(fbb, p, s, d, act, true, 1).Union();
  };
}

void addConv(ClassicModel& model, const std::string& name, const std::string& bottom, int first, bool depthwise,
             int stride, int pad, int activation, std::vector<int32_t> output) {
  addLayer(model, name, depthwise ? "Depthwise" : "Convolution", depthwise ? 4 : 1, {bottom}, std::move(output),
           convParam(depthwise, stride, pad, activation));
  // addLayer has just pushed this layer, so back() is it; it reads the kernel at first and the
  // bias at first + 1.
  model.layers.back().weights = {first, first + 1};
}

void addConv(ClassicModel& model, const std::string& name, const std::string& bottom, const ConvWeights& w,
             bool depthwise, int stride, int pad, int activation, std::vector<int32_t> output) {
  // The weights are appended before the layer so that first is known.
  const int first = addKernelAndBias(model, w, depthwise);
  addConv(model, name, bottom, first, depthwise, stride, pad, activation, std::move(output));
}

void addDeconv(ClassicModel& model, const std::string& name, const std::string& bottom, const ConvWeights& w,
               int stride, int pad, int activation, std::vector<int32_t> output) {
  // The transposed kernel goes through the same convolution packing.
  const int first = addKernelAndBias(model, w, false);
  const std::vector<uint8_t> pads(4, static_cast<uint8_t>(pad));
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(stride), static_cast<uint8_t>(stride)};
  const std::vector<uint8_t> dilations = {1, 1, 1, 1};
  const auto act = static_cast<uint8_t>(activation);
  addLayer(model, name, "Deconvolution", 97, {bottom}, std::move(output), [=](flatbuffers::FlatBufferBuilder& fbb) {
    return lite::CreateDeConv2DParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(strides),
                                     fbb.CreateVector(dilations), act, true, 0)
        .Union();
  });
  model.layers.back().weights = {first, first + 1};
}

void addLayer(ClassicModel& model, const std::string& name, const std::string& type, uint8_t op_type,
              std::vector<std::string> bottoms, std::vector<int32_t> output, nolktest::ParamWriter param) {
  ClassicLayer layer;
  layer.name = name;
  layer.type = type;
  layer.bottoms = std::move(bottoms);
  layer.outputs = {std::move(output)};
  layer.op_type = op_type;
  layer.param = std::move(param);
  model.layers.push_back(std::move(layer));
}

void addConcat(ClassicModel& model, const std::string& name, std::vector<std::string> bottoms, int axis,
               std::vector<int32_t> output) {
  // Captures axis by value.
  addLayer(model, name, "Concat", 12, std::move(bottoms), std::move(output),
           [axis](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateConcatParam(fbb, axis, 0).Union(); });
}

// The input layer gets no op type, parameter writer or weights.
void addInput(ClassicModel& model, const std::string& name, std::vector<int32_t> shape) {
  ClassicLayer data;
  data.name = name;
  data.type = "DataInput";
  data.outputs = {std::move(shape)};
  model.layers.push_back(std::move(data));
}

}  // namespace nolkfixture
