/*
 * Builds the BiLSTM-CRF tagger fixture. biLstmCrfTaggerWeights draws every natural weight from one
 * generator state in a fixed order. biLstmCrfTaggerModel repacks those weights into a lite
 * ClassicModel, and naturalWeightsDump flattens them into one byte stream. On the model path, each
 * tensor is put into its operator's layout (blocked embedding table, packed LSTM rows, packed FC
 * weights). stored then pads it to its NC4HW4 extent, and addLayer appends it to the model's
 * shared weight list. Reordering any draw changes every value drawn after it.
 */
#include "tools/classic_fixture_gen/bilstm_crf_tagger.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tests/support/classic_fixture/conv_weights.h"
#include "tests/support/classic_fixture/lstm_packing.h"
#include "tests/support/classic_fixture/seeded_values.h"

namespace nolkfixture {

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
namespace lite = nolkllm::lite;

using Tagger = BiLstmCrfTagger;

// n values uniform in [-limit, limit) from a 32-bit linear congruential generator.
std::vector<float> uniform(size_t n, float limit, uint32_t& state) {
  std::vector<float> v(n);
  for (float& f : v) f = nolktest::nextUniform(state, limit);
  return v;
}

// An fp32 weight of shape `dims`, its values padded to the extent an NC4HW4 net gives it: axis 1 (axis
// 0 of a vector) in whole channel blocks.
nolktest::ClassicWeight stored(const std::vector<int32_t>& dims, std::vector<float> values) {
  // Only axis 1 (axis 0 for a vector) rounds up to a multiple of 4. Example: {24, 10, 1, 1} gives
  // 24 * 12 * 1 * 1 = 288, and {5} gives 8.
  int64_t extent = dims.size() == 1 ? (dims[0] + 3) / 4 * 4 : dims[0];
  for (size_t i = 1; i < dims.size(); ++i) extent *= i == 1 ? (dims[1] + 3) / 4 * 4 : dims[i];
  // Values already longer than the extent are kept whole; shorter ones get trailing zeros, so the
  // 240-value embedding table becomes 288.
  values.resize(std::max<size_t>(values.size(), static_cast<size_t>(extent)), 0.0f);
  return nolktest::floatWeight(dims, values);
}

// The [V, E] table as the channels of an NC4HW4 tensor of spatial extent E: (id, j) at
// 4E (id / 4) + 4j + id % 4.
std::vector<float> blockedTable(const std::vector<float>& table) {
  constexpr int kV = Tagger::kVocabulary, kE = Tagger::kEmbedding;
  // 24 ids already fill 6 blocks of 4, so the table holds 240 floats.
  std::vector<float> t(static_cast<size_t>((kV + 3) / 4 * 4) * kE, 0.0f);
  for (int id = 0; id < kV; ++id)
    for (int j = 0; j < kE; ++j) t[4 * kE * (id / 4) + 4 * j + id % 4] = table[id * kE + j];
  return t;
}

// Layer `name` over `bottom` with output [steps, channels, 1, 1], reading the weights appended here.
void addLayer(ClassicModel& model, const std::string& name, const std::string& type, uint8_t op_type,
              const std::string& bottom, int steps, int channels, std::vector<nolktest::ClassicWeight> weights,
              nolktest::ParamWriter param = nullptr) {
  ClassicLayer layer;
  layer.name = name;
  layer.type = type;
  layer.op_type = op_type;
  layer.bottoms = {bottom};
  layer.outputs = {{steps, channels, 1, 1}};
  layer.param = std::move(param);
  for (auto& w : weights) {
    // A layer refers to its weights by their index in model.weights, so the index is taken before
    // the push.
    layer.weights.push_back(static_cast<int>(model.weights.size()));
    model.weights.push_back(std::move(w));
  }
  model.layers.push_back(std::move(layer));
}

}  // namespace

BiLstmCrfTagger biLstmCrfTaggerWeights(uint32_t seed) {
  constexpr int kV = Tagger::kVocabulary, kE = Tagger::kEmbedding, kH = Tagger::kHidden, kK = Tagger::kTags;
  // The seed only sets the starting state, and the arithmetic wraps modulo 2^32.
  uint32_t state = seed * 2654435761u + 1u;
  Tagger net;
  net.embedding = uniform(static_cast<size_t>(kV) * kE, 1.0f, state);
  // Row 0 is zeroed after it is drawn, so every later draw keeps its place in the sequence.
  std::fill(net.embedding.begin(), net.embedding.begin() + kE, 0.0f);
  const float lstm = 1.0f / std::sqrt(static_cast<float>(kH));
  // Forward before backward, each drawing w_ih (320 values), then w_hh (256), then bias (32).
  for (Tagger::Direction* d : {&net.forward, &net.backward}) {
    d->w_ih = uniform(4 * kH * kE, lstm, state);
    d->w_hh = uniform(4 * kH * kH, lstm, state);
    d->bias = uniform(4 * kH, lstm, state);
  }
  net.fc_weight = uniform(kK * 2 * kH, 1.0f, state);
  net.fc_bias = uniform(kK, 0.5f, state);
  net.transitions = uniform(kK * kK, 0.5f, state);
  net.start = uniform(kK, 0.5f, state);
  net.end = uniform(kK, 0.5f, state);
  return net;
}

ClassicModel biLstmCrfTaggerModel(const BiLstmCrfTagger& net, int steps) {
  constexpr int kE = Tagger::kEmbedding, kH = Tagger::kHidden, kK = Tagger::kTags;
  ClassicModel model;
  model.framework = "pytorch";
  ClassicLayer data;
  data.name = "data";
  data.type = "DataInput";
  // The data layer carries the ids along axis 1, while every later layer puts the steps on axis 0.
  data.outputs = {{1, steps, 1, 1}};
  model.layers.push_back(data);

  addLayer(model, "embed", "Embedding", 26, "data", steps, kE,
           {stored({Tagger::kVocabulary, kE, 1, 1}, blockedTable(net.embedding))});

  std::vector<float> lstm_w, lstm_b;
  // The weight stream is forward w_ih, forward w_hh, backward w_ih, backward w_hh. The biases
  // follow in the same direction order, making 8H = 64 values.
  for (const Tagger::Direction* d : {&net.forward, &net.backward}) {
    for (const std::vector<float>& packed :
         {nolktest::packLstmRows(d->w_ih, 4 * kH, kE), nolktest::packLstmRows(d->w_hh, 4 * kH, kH)}) {
      lstm_w.insert(lstm_w.end(), packed.begin(), packed.end());
    }
    lstm_b.insert(lstm_b.end(), d->bias.begin(), d->bias.end());
  }
  addLayer(model, "lstm", "BiLstm", 72, "embed", steps, 2 * kH,
           {stored({static_cast<int32_t>(lstm_w.size())}, lstm_w), stored({8 * kH}, lstm_b)},
           [](flatbuffers::FlatBufferBuilder& fbb) {
             // kH and kE are constant expressions, so this capture-less lambda can use them.
             return lite::CreateBiLstmParam(fbb, 0, 0, 0, 0, 0, kH, 0, 2, kE).Union();
           });

  addLayer(model, "emissions", "FullyConnected", 10, "lstm", steps, kK,
           {stored({kK, 2 * kH, 1, 1}, nolktest::packConvWeights(net.fc_weight, kK, 2 * kH, 1, 1, 4)),
            stored({kK}, net.fc_bias)},
           [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateFullyConnectedParam(fbb, 0, 0, 0, true).Union(); });

  addLayer(model, "tags", "LinearChainCRF", 114, "emissions", steps, 1,
           {stored({kK, kK}, net.transitions), stored({kK}, net.start), stored({kK}, net.end)},
           [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateLinearChainCRFParam(fbb, true, false).Union(); });
  // Both the emissions and the decoded tag ids are model outputs, so each can be checked on its
  // own.
  model.outputs = {"emissions", "tags"};
  return model;
}

// Sizes in order: 240, 320, 256, 32, 320, 256, 32, 80, 5, 25, 5, 5, which is 1576 floats in total.
std::vector<uint8_t> naturalWeightsDump(const BiLstmCrfTagger& net) {
  std::vector<float> all;
  for (const std::vector<float>* part :
       {&net.embedding, &net.forward.w_ih, &net.forward.w_hh, &net.forward.bias, &net.backward.w_ih,
        &net.backward.w_hh, &net.backward.bias, &net.fc_weight, &net.fc_bias, &net.transitions, &net.start, &net.end}) {
    all.insert(all.end(), part->begin(), part->end());
  }
  return nolktest::bytesOf(all);
}

}  // namespace nolkfixture
