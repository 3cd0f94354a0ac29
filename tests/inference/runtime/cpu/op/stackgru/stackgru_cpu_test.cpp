// StackGru (op 107) through the classic operator harness against a double step-by-step GRU stack whose
// state carries from one forward to the next, and PyTorch's outputs (tools/recurrent_golden), 1 and 4
// threads; the sizes that do not fit the input or the weights refuse the build, and a model of another
// framework fails its forward.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reference/lstm_fp32_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tests/support/classic_fixture/lstm_packing.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kStackGru = 107;

using nolktest::recurrentValues;

struct Net {
  int inputs = 8, hidden = 8, layers = 1;
  // Departures from a consistent model, for the refusals.
  int param_hidden = -1;  // the hidden size the parameters give (-1: hidden)
  int param_layers = -1;
  int weight_cut = 0, bias_cut = 0;  // floats dropped from the end of the weights and biases
  std::vector<int32_t> input_dims;   // the input's shape (empty: [1, inputs, 1, 1])
};

Net net(int inputs, int hidden, int layers) {
  Net s;
  s.inputs = inputs;
  s.hidden = hidden;
  s.layers = layers;
  return s;
}

// Layer l's natural weights, gate rows z, r, n; its input is `inputs` wide for layer 0, H after.
struct Layer {
  std::vector<float> w_ih, w_hh, b_ih, b_hh;
};

Layer naturalLayer(const Net& s, int l) {
  const int in = l == 0 ? s.inputs : s.hidden;
  return {recurrentValues(3 * s.hidden * in, 1 + 4 * l), recurrentValues(3 * s.hidden * s.hidden, 2 + 4 * l),
          recurrentValues(3 * s.hidden, 3 + 4 * l), recurrentValues(3 * s.hidden, 4 + 4 * l)};
}

ClassicModel stackGruModel(const Net& s, const char* framework = "pytorch") {
  const int h = s.hidden;
  std::vector<float> w, b;
  for (int l = 0; l < s.layers; ++l) {
    const Layer n = naturalLayer(s, l);
    const std::vector<float> in = nolktest::packLstmRows(n.w_ih, 3 * h, l == 0 ? s.inputs : h);
    const std::vector<float> rec = nolktest::packLstmRows(n.w_hh, 3 * h, h);
    w.insert(w.end(), in.begin(), in.end());
    w.insert(w.end(), rec.begin(), rec.end());
    b.insert(b.end(), n.b_ih.begin(), n.b_ih.end());
    b.insert(b.end(), n.b_hh.begin(), n.b_hh.end());
  }
  w.resize(w.size() - static_cast<size_t>(s.weight_cut));
  b.resize(b.size() - static_cast<size_t>(s.bias_cut));

  ClassicLayer op;
  op.name = "gru";
  op.type = "StackGru";
  op.op_type = kStackGru;
  op.outputs = {{1, h, 1, 1}};
  const int param_hidden = s.param_hidden < 0 ? h : s.param_hidden;
  const int param_layers = s.param_layers < 0 ? s.layers : s.param_layers;
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateStackGruParam(fbb, 0, 0, 0, 0, param_hidden, param_layers, 0.0f).Union();
  };
  op.weights = {0, 1};
  ClassicModel m =
      nolktest::oneLayerModel({s.input_dims.empty() ? std::vector<int32_t>{1, s.inputs, 1, 1} : s.input_dims}, op);
  m.framework = framework;
  // One row each, so that the blocked layout counts exactly their floats.
  m.weights = {nolktest::floatWeight({1, static_cast<int32_t>(w.size())}, w),
               nolktest::floatWeight({1, static_cast<int32_t>(b.size())}, b)};
  return m;
}

TEST(StackGruCPU, CarriesTheStateAcrossForwardsLikeTheStepByStepReferenceAndPyTorch) {
  const Net cases[] = {net(8, 8, 2), net(4, 12, 1), net(12, 4, 1), net(4, 4, 3)};
  // PyTorch's nn.GRU on the same weights and inputs.
  const auto torch = nolktest::goldenOutputs("tests/inference/runtime/cpu/op/stackgru/data/stackgru_torch.json");
  for (const Net& s : cases) {
    const auto golden = torch.find({s.inputs, s.hidden, s.layers, 3});
    ASSERT_NE(golden, torch.end()) << "no PyTorch output for I " << s.inputs << ", H " << s.hidden;
    std::vector<std::vector<float>> first;  // the outputs with one thread
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "I " << s.inputs << ", H " << s.hidden << ", L " << s.layers << ", threads "
                                      << threads);
      ClassicOpHarness h(stackGruModel(s), {threads});
      ASSERT_EQ(h.status(), 0);
      std::vector<Layer> layers;
      for (int l = 0; l < s.layers; ++l) layers.push_back(naturalLayer(s, l));
      std::vector<std::vector<double>> state(static_cast<size_t>(s.layers),
                                             std::vector<double>(static_cast<size_t>(s.hidden), 0.0));
      for (int f = 0; f < 3; ++f) {
        const std::vector<int> dims = {1, s.inputs, 1, 1};
        const std::vector<float> x = recurrentValues(static_cast<size_t>(s.inputs), 9 + f);
        ASSERT_TRUE(h.setInput("data", dims, nolktest::toBlocked(x, dims, 4)));
        ASSERT_TRUE(h.forward());
        std::vector<double> in(x.begin(), x.end());
        for (int l = 0; l < s.layers; ++l) {
          nolkref::gruStep(in, layers[l].w_ih, layers[l].w_hh, layers[l].b_ih, layers[l].b_hh, &state[l]);
          in = state[l];
        }
        const std::vector<float> out = h.output<float>("gru");
        ASSERT_EQ(out.size(), static_cast<size_t>(s.hidden));
        for (int k = 0; k < s.hidden; ++k) {
          EXPECT_NEAR(out[k], in[k], 2e-5) << "forward " << f << ", unit " << k;
          EXPECT_NEAR(out[k], golden->second[f * s.hidden + k], 2e-5) << "PyTorch, forward " << f << ", unit " << k;
        }
        EXPECT_TRUE(h.guardIntact("gru"));
        if (threads == 1)
          first.push_back(out);
        else
          EXPECT_EQ(out, first[f]) << "forward " << f;
      }
    }
  }
}

TEST(StackGruCPU, SizesNotMatchingTheInputOrWeightsRefuseTheBuild) {
  auto changed = [](Net s, const std::function<void(Net&)>& change) {
    change(s);
    return s;
  };
  const Net one = net(8, 8, 1);
  const struct {
    const char* what;
    Net net;
  } cases[] = {
      {"input width not a multiple of 4", net(6, 8, 1)},
      {"stacked layers on an input narrower than H", net(4, 8, 2)},
      {"hidden size not a multiple of 4", changed(one, [](Net& s) { s.param_hidden = 6; })},
      {"no layers", changed(one, [](Net& s) { s.param_layers = 0; })},
      {"more layers than the weights hold", changed(net(8, 8, 2), [](Net& s) { s.param_layers = 3; })},
      {"weights one column block short", changed(one, [](Net& s) { s.weight_cut = 4; })},
      {"recurrent biases missing", changed(one, [](Net& s) { s.bias_cut = 24; })},
      {"two rows", changed(one,
                           [](Net& s) {
                             s.input_dims = {2, 8, 1, 1};
                           })},
      {"input of several positions", changed(one,
                                             [](Net& s) {
                                               s.input_dims = {1, 8, 1, 3};
                                             })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClassicOpHarness h(stackGruModel(c.net));
    EXPECT_NE(h.status(), 0);
  }
}

// A tensorflow model builds (its parameters are read) and fails its forward instead of leaving the
// output unwritten.
TEST(StackGruCPU, OtherFrameworksFailTheForward) {
  ClassicOpHarness h(stackGruModel(net(8, 8, 1), "tensorflow"));
  ASSERT_EQ(h.status(), 0);
  EXPECT_FALSE(h.forward());
}

// Only fp32 has a leaf: another data type is refused with the creator's message, naming the op's file.
TEST(StackGruCPU, OtherDataTypesAreRefusedNamingTheOpFile) {
  ClassicModel model = stackGruModel(net(8, 8, 1));
  model.data_type = 9;  // fp16
  EXPECT_EQ(nolktest::refusalMessages(std::move(model), "File: inference/runtime/cpu/op/stackgru_cpu, Func: create() --- "
                                                        "StackGruCPUCreator do not support 2 type yet."),
            1);
}

}  // namespace
