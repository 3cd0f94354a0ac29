/*
 * Draws the tiny classifier's natural weights and lays them out two ways: packed into the fp32
 * NC4HW4 model, and as a flat float dump. tinyCnnModel builds the layer graph from an already
 * ordered weight list, addressing each convolution's kernel by index with its bias in the next
 * slot. So whoever supplies the list must push kernel then bias for conv1, dw, expand, project and
 * logits, in that order.
 */
#include "tools/classic_fixture_gen/tiny_cnn.h"

#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/conv_weights.h"
#include "tools/classic_fixture_gen/net_layers.h"

namespace nolkfixture {

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicWeight;
namespace lite = nolkllm::lite;

// Sets only the dims and bytes of the weight.
ClassicWeight floats(const std::vector<int32_t>& dims, const std::vector<float>& values) {
  ClassicWeight weight;
  weight.dims = dims;
  weight.bytes = nolktest::bytesOf(values);
  return weight;
}

}  // namespace

TinyCnn tinyCnnWeights(uint32_t seed) {
  uint32_t state = seed * 2654435761u + 1u;
  TinyCnn net;
  net.conv1 = drawConv(12, TinyCnn::kInputChannels, 3, 3, state);
  // With i = 1 each of the 12 channels gets its own 3 x 3 kernel.
  net.dw = drawConv(12, 1, 3, 3, state);
  net.expand = drawConv(20, 12, 1, 1, state);
  net.project = drawConv(12, 20, 1, 1, state);
  net.logits = drawConv(TinyCnn::kClasses, 12, 1, 1, state);
  return net;
}

ClassicModel tinyCnnModel(std::vector<ClassicWeight> weights, int max_batch) {
  constexpr int kPlane = TinyCnn::kInputSize / 2;
  ClassicModel model;
  model.weights = std::move(weights);
  model.framework = "pytorch";
  model.capacity_scale = max_batch;
  ClassicLayer data;
  data.name = "data";
  data.type = "DataInput";
  data.outputs = {{1, TinyCnn::kInputChannels, TinyCnn::kInputSize, TinyCnn::kInputSize}};
  model.layers.push_back(data);
  // Weight indices step by 2, a kernel slot then its bias slot; the integer before the shape
  // follows the header's activations: 2 where ReLU6, 1 where ReLU, 0 where none.
  addConv(model, "conv1", "data", 0, false, 2, 1, 2, {1, 12, kPlane, kPlane});
  addConv(model, "dw", "conv1", 2, true, 1, 1, 1, {1, 12, kPlane, kPlane});
  addConv(model, "expand", "dw", 4, false, 1, 0, 2, {1, 20, kPlane, kPlane});
  addConv(model, "project", "expand", 6, false, 1, 0, 0, {1, 12, kPlane, kPlane});

  ClassicLayer add;
  add.name = "add";
  add.type = "Add";
  // dw's output is the residual; both inputs are [1, 12, 16, 16], so they match element for
  // element.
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
    // A 16 x 16 window with no pad covers the whole plane once, giving one average per channel.
    const std::vector<uint8_t> pads = {0, 0, 0, 0}, strides = {1, 1, 1, 1}, kernel = {1, 1, kPlane, kPlane};
    return lite::CreatePoolingParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(strides), fbb.CreateVector(kernel),
                                    0, 1, 0)
        .Union();
  };
  model.layers.push_back(pool);

  addConv(model, "logits", "pool", 8, false, 1, 0, 0, {1, TinyCnn::kClasses, 1, 1});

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

ClassicModel tinyCnnFp32Model(const TinyCnn& net, int max_batch) {
  std::vector<ClassicWeight> weights;
  for (const ConvWeights* w : {&net.conv1, &net.dw, &net.expand, &net.project, &net.logits}) {
    // The depthwise kernel is stored as [1, 12, 3, 3] with channels blocked by 4, not through the
    // dense convolution packer.
    if (w == &net.dw) {
      weights.push_back(floats({1, w->o, w->kh, w->kw}, nolktest::toBlocked(w->kernel, {1, w->o, w->kh, w->kw}, 4)));
    } else {
      weights.push_back(
          floats({w->o, w->i, w->kh, w->kw}, nolktest::packConvWeights(w->kernel, w->o, w->i, w->kh, w->kw, 4)));
    }
    std::vector<float> bias = w->bias;
    // Bias is padded with zeros to a multiple of 4: 12 and 20 stay, the logits' 10 becomes 12.
    bias.resize(static_cast<size_t>((w->o + 3) / 4 * 4), 0.0f);
    weights.push_back(floats({w->o}, bias));
  }
  return tinyCnnModel(std::move(weights), max_batch);
}

std::vector<uint8_t> naturalWeightsDump(const TinyCnn& net) {
  std::vector<float> all;
  for (const ConvWeights* w : {&net.conv1, &net.dw, &net.expand, &net.project, &net.logits}) {
    // Kernels and biases go in unpadded and in OIHW order, unlike the packed model weights.
    all.insert(all.end(), w->kernel.begin(), w->kernel.end());
    all.insert(all.end(), w->bias.begin(), w->bias.end());
  }
  return nolktest::bytesOf(all);
}

}  // namespace nolkfixture
