// StackLstm (op 74) through the classic operator harness against a double step-by-step LSTM stack whose
// states carry from one forward to the next: the pytorch (also against PyTorch's outputs, see
// tools/recurrent_golden), tensorflow (NC4HW4, several rows) and tensorflow NCHW variants, 1 and 4
// threads; the sizes that do not fit the input or the weights refuse the build; and a stream of
// changing rows through the exported instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "reference/lstm_fp32_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tests/support/classic_fixture/lstm_packing.h"
#include "tests/support/classic_fixture/operator_access.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kStackLstm = 74;

using nolktest::recurrentValues;

// A stacked LSTM model; the departures at the end make it inconsistent for the refusals.
struct LstmNet {
  const char* framework = "pytorch";
  uint8_t format = 2;  // lite code: 2 NC4HW4, 0 NCHW
  int inputs = 8, hidden = 8, layers = 1, rows = 1;
  float forget_bias = 0.0f;
  int param_hidden = -1;  // the hidden size the parameters give (-1: hidden)
  int param_layers = -1;
  int width_change = 0;             // added to the row width the weights declare
  int weight_rows_cut = 0;          // rows dropped from the end of the weights
  int bias_cut = 0;                 // floats dropped from the end of the biases
  std::vector<int32_t> input_dims;  // the input's shape (empty: [rows, inputs, 1, 1])
};

// Layer l's natural weights, gates in the order i, f, g, o; its input is `inputs` wide for layer 0, H after.
struct LstmLayer {
  std::vector<float> w_ih, w_hh, bias;
};

LstmLayer naturalLstmLayer(const LstmNet& s, int l) {
  const int in = l == 0 ? s.inputs : s.hidden;
  return {recurrentValues(4 * s.hidden * in, 1 + 3 * l), recurrentValues(4 * s.hidden * s.hidden, 2 + 3 * l),
          recurrentValues(4 * s.hidden, 3 + 3 * l)};
}

bool tensorflow(const LstmNet& s) { return std::string(s.framework) == "tensorflow"; }

// Rows of a row-major [4H][cols] matrix in the tensorflow gate order i, g, f, o.
std::vector<float> tensorflowRows(const std::vector<float>& m, int hidden, int cols) {
  std::vector<float> out;
  for (int gate : {0, 2, 1, 3})
    out.insert(out.end(), m.begin() + gate * hidden * cols, m.begin() + (gate + 1) * hidden * cols);
  return out;
}

ClassicModel stackLstmModel(const LstmNet& s) {
  const int h = s.hidden;
  std::vector<float> w, b;
  int width = 0;
  for (int l = 0; l < s.layers; ++l) {
    const LstmLayer n = naturalLstmLayer(s, l);
    const int in = l == 0 ? s.inputs : h;
    std::vector<float> layer;
    if (!tensorflow(s)) {
      layer = nolktest::packLstmRows(n.w_ih, 4 * h, in);
      const std::vector<float> rec = nolktest::packLstmRows(n.w_hh, 4 * h, h);
      layer.insert(layer.end(), rec.begin(), rec.end());
      b.insert(b.end(), n.bias.begin(), n.bias.end());
    } else {
      // One matrix over the input columns (padded to 4 on NC4HW4) and then the hidden ones.
      const int in_cols = s.format == 2 ? (in + 3) / 4 * 4 : in;
      std::vector<float> joined(static_cast<size_t>(4 * h * (in_cols + h)), 0.0f);
      for (int row = 0; row < 4 * h; ++row) {
        for (int k = 0; k < in; ++k) joined[row * (in_cols + h) + k] = n.w_ih[row * in + k];
        for (int k = 0; k < h; ++k) joined[row * (in_cols + h) + in_cols + k] = n.w_hh[row * h + k];
      }
      joined = tensorflowRows(joined, h, in_cols + h);
      layer = s.format == 2 ? nolktest::packLstmRows(joined, 4 * h, in_cols + h) : joined;
      const std::vector<float> bias = tensorflowRows(n.bias, h, 1);
      b.insert(b.end(), bias.begin(), bias.end());
      if (l == 0) width = in + h + s.width_change;
    }
    w.insert(w.end(), layer.begin(), layer.end());
  }
  // Weights of 4HL gate rows of I + H values (tensorflow) or 8HL rows of H values (pytorch); the
  // biases as one row, so that the blocked layout counts exactly their floats.
  // The data follows the declared shape: cut, or padded with zeros.
  const std::vector<int32_t> w_dims = {(tensorflow(s) ? 4 : 8) * h * s.layers - s.weight_rows_cut,
                                       tensorflow(s) ? width : h};
  w.resize(static_cast<size_t>(nolktest::blockedCount({w_dims[0], w_dims[1]}, s.format == 2 ? 4 : 1)), 0.0f);
  b.resize(b.size() - static_cast<size_t>(s.bias_cut));

  ClassicLayer op;
  op.name = "lstm";
  op.type = "StackLstm";
  op.op_type = kStackLstm;
  op.outputs = {{s.rows, h, 1, 1}};
  const int param_hidden = s.param_hidden < 0 ? h : s.param_hidden;
  const int param_layers = s.param_layers < 0 ? s.layers : s.param_layers;
  const float forget_bias = s.forget_bias;
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateStackLstmParam(fbb, 0, 0, 0, 0, param_hidden, param_layers, forget_bias).Union();
  };
  op.weights = {0, 1};
  const std::vector<int32_t> in_dims =
      s.input_dims.empty() ? std::vector<int32_t>{s.rows, s.inputs, 1, 1} : s.input_dims;
  ClassicModel m = nolktest::oneLayerModel({in_dims}, op);
  m.framework = s.framework;
  m.data_format = s.format;
  m.capacity_scale = 2;
  m.weights = {nolktest::floatWeight(w_dims, w), nolktest::floatWeight({1, static_cast<int32_t>(b.size())}, b)};
  return m;
}

// The double stack: states per row and layer, carried across steps.
class ReferenceStack {
 public:
  ReferenceStack(const LstmNet& s, int rows) : s_(s) {
    for (int l = 0; l < s.layers; ++l) layers_.push_back(naturalLstmLayer(s, l));
    h_.assign(static_cast<size_t>(rows * s.layers), std::vector<double>(static_cast<size_t>(s.hidden), 0.0));
    c_ = h_;
  }
  // One step of row r; returns the last layer's hidden state.
  std::vector<double> step(int r, const std::vector<float>& x) {
    std::vector<double> in(x.begin(), x.end());
    // Only the tensorflow variants add the forget bias.
    const double forget_bias = tensorflow(s_) ? s_.forget_bias : 0.0;
    for (int l = 0; l < s_.layers; ++l) {
      const size_t k = static_cast<size_t>(r * s_.layers + l);
      nolkref::lstmStep(in, layers_[l].w_ih, layers_[l].w_hh, layers_[l].bias, forget_bias, &h_[k], &c_[k]);
      in = h_[k];
    }
    return in;
  }

 private:
  LstmNet s_;
  std::vector<LstmLayer> layers_;
  std::vector<std::vector<double>> h_, c_;
};

LstmNet net(const char* framework, uint8_t format, int inputs, int hidden, int layers, int rows, float forget_bias) {
  LstmNet s;
  s.framework = framework;
  s.format = format;
  s.inputs = inputs;
  s.hidden = hidden;
  s.layers = layers;
  s.rows = rows;
  s.forget_bias = forget_bias;
  return s;
}

struct StreamCase {
  LstmNet net;
  std::vector<int> rows;  // rows of each consecutive forward
};

TEST(StackLstmCPU, CarriesTheStatesAcrossForwardsLikeTheStepByStepReferenceAndPyTorch) {
  const StreamCase cases[] = {
      {net("pytorch", 2, 8, 8, 2, 1, 0.5f), {1, 1, 1}},  // the forget bias is not the pytorch cell's
      {net("pytorch", 0, 12, 12, 1, 1, 0.0f), {1, 1}},
      {net("tensorflow", 2, 5, 8, 1, 2, 1.0f), {2, 1, 2}},  // padded input columns, rows keep their states
      {net("tensorflow", 2, 8, 8, 3, 2, 0.5f), {2, 1, 2}},
      {net("tensorflow", 0, 5, 8, 1, 1, 1.0f), {1, 1, 1}},
      {net("tensorflow", 0, 4, 4, 2, 1, 0.0f), {1, 1}},
  };
  const auto torch = nolktest::goldenOutputs("tests/inference/runtime/cpu/op/stacklstm/data/stacklstm_torch.json");
  for (const StreamCase& c : cases) {
    const LstmNet& s = c.net;
    // PyTorch's nn.LSTM on the same weights and inputs, for the pytorch variant.
    const std::vector<double>* golden = nullptr;
    if (!tensorflow(s)) {
      const auto found = torch.find({s.inputs, s.hidden, s.layers, static_cast<int>(c.rows.size())});
      ASSERT_NE(found, torch.end()) << "no PyTorch output for I " << s.inputs << ", H " << s.hidden;
      golden = &found->second;
    }
    std::vector<std::vector<float>> first;  // the outputs of one thread count
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << s.framework << " format " << int(s.format) << ", I " << s.inputs << ", H "
                                      << s.hidden << ", L " << s.layers << ", threads " << threads);
      ClassicOpHarness h(stackLstmModel(s), {threads});
      ASSERT_EQ(h.status(), 0);
      ReferenceStack ref(s, s.rows);
      for (size_t f = 0; f < c.rows.size(); ++f) {
        const int rows = c.rows[f];
        const std::vector<int> dims = {rows, s.inputs, 1, 1};
        const std::vector<float> x = recurrentValues(static_cast<size_t>(rows * s.inputs), 7 + static_cast<int>(f));
        ASSERT_TRUE(h.setInput("data", dims, s.format == 2 ? nolktest::toBlocked(x, dims, 4) : x));
        ASSERT_TRUE(h.forward());
        const std::vector<float> out = h.output<float>("lstm");
        ASSERT_EQ(out.size(), static_cast<size_t>(rows * s.hidden));
        for (int r = 0; r < rows; ++r) {
          const std::vector<float> row(x.begin() + r * s.inputs, x.begin() + (r + 1) * s.inputs);
          const std::vector<double> want = ref.step(r, row);
          for (int k = 0; k < s.hidden; ++k)
            EXPECT_NEAR(out[r * s.hidden + k], want[k], 2e-5) << "forward " << f << ", row " << r << ", unit " << k;
        }
        for (int k = 0; golden != nullptr && k < s.hidden; ++k)
          EXPECT_NEAR(out[k], (*golden)[f * s.hidden + k], 2e-5) << "PyTorch, forward " << f << ", unit " << k;
        EXPECT_TRUE(h.guardIntact("lstm"));
        // A step shares out H units, or H / 4 row blocks in the tensorflow NC4HW4 variant, and a thread
        // count above them is lowered for good.
        const int items = tensorflow(s) && s.format == 2 ? s.hidden / 4 : s.hidden;
        EXPECT_EQ(nolktest::OperatorAccess::threads(h.op("lstm")), std::min(threads, items)) << "forward " << f;
        if (threads == 1)
          first.push_back(out);
        else
          EXPECT_EQ(out, first[f]) << "forward " << f;  // thread counts agree exactly
      }
    }
  }
}

// The build is refused when the sizes do not fit the input, the rows or the weights.
TEST(StackLstmCPU, SizesNotMatchingTheInputOrWeightsRefuseTheBuild) {
  auto eight = [](const char* framework, uint8_t format, int inputs, int layers, int rows) {
    return net(framework, format, inputs, 8, layers, rows, 1.0f);
  };
  auto changed = [](LstmNet s, const std::function<void(LstmNet&)>& change) {
    change(s);
    return s;
  };
  const struct {
    const char* what;
    LstmNet net;
  } cases[] = {
      {"pytorch input width differs from the hidden size", eight("pytorch", 2, 5, 1, 1)},
      {"pytorch with two rows", eight("pytorch", 2, 8, 1, 2)},
      {"tensorflow NCHW with two rows", eight("tensorflow", 0, 5, 1, 2)},
      {"stacked layers on an input narrower than H", eight("tensorflow", 2, 5, 2, 1)},
      {"hidden size not a multiple of 4", changed(eight("pytorch", 2, 8, 1, 1), [](LstmNet& s) { s.param_hidden = 6; })},
      {"no hidden size", changed(eight("tensorflow", 2, 5, 1, 1), [](LstmNet& s) { s.param_hidden = 0; })},
      {"no layers", changed(eight("pytorch", 2, 8, 1, 1), [](LstmNet& s) { s.param_layers = 0; })},
      {"more layers than the weights hold", changed(eight("pytorch", 2, 8, 2, 1), [](LstmNet& s) { s.param_layers = 3; })},
      {"weights one row short", changed(eight("pytorch", 2, 8, 1, 1), [](LstmNet& s) { s.weight_rows_cut = 1; })},
      {"biases of the first layer only", changed(eight("tensorflow", 2, 8, 2, 1), [](LstmNet& s) { s.bias_cut = 32; })},
      {"NC4HW4 row width beyond input and hidden blocks",
       changed(eight("tensorflow", 2, 5, 1, 1), [](LstmNet& s) { s.width_change = 4; })},
      {"NCHW row width other than input plus hidden",
       changed(eight("tensorflow", 0, 5, 1, 1), [](LstmNet& s) { s.width_change = -1; })},
      {"input of several positions", changed(eight("pytorch", 2, 8, 1, 1),
                                             [](LstmNet& s) {
                                               s.input_dims = {1, 8, 2, 1};
                                             })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClassicOpHarness h(stackLstmModel(c.net));
    EXPECT_NE(h.status(), 0);
  }
}

// Rows beyond those the states were made for are refused; a model of another framework builds, and its
// forward fails instead of leaving the output unwritten.
TEST(StackLstmCPU, RowsBeyondTheStatesAndOtherFrameworksFail) {
  const LstmNet grow = net("tensorflow", 2, 5, 8, 1, 2, 1.0f);
  ClassicOpHarness h(stackLstmModel(grow));
  ASSERT_EQ(h.status(), 0);
  const std::vector<int> three = {3, 5, 1, 1};
  EXPECT_FALSE(h.setInput("data", three, nolktest::toBlocked(recurrentValues(15, 1), three, 4)));

  for (const char* framework : {"caffe", "onnx"}) {
    SCOPED_TRACE(framework);
    ClassicModel m = stackLstmModel(LstmNet());
    m.framework = framework;
    ClassicOpHarness o(m);
    ASSERT_EQ(o.status(), 0);
    EXPECT_FALSE(o.forward());
  }
}

// The stream through the exported instance: NCHW rows in (the input width leaves padding lanes), the
// rows changing 2 -> 1 -> 2 between inferences, each row continuing its own states.
TEST(StackLstmModel, StreamsRowsThroughThePublicApi) {
  const LstmNet s = net("tensorflow", 2, 5, 8, 1, 2, 1.0f);
  const std::vector<uint8_t> model = stackLstmModel(s).finish();
  nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, 4);
  NolkLLMInstance instance;
  ASSERT_EQ(instance.createNeuralNetwork(config), 0);
  ReferenceStack ref(s, s.rows);
  int step = 0;
  for (int rows : {2, 1, 2}) {
    std::vector<float> x = recurrentValues(static_cast<size_t>(rows * s.inputs), 20 + step++);
    ASSERT_EQ(instance.setInput("data", x.data(), rows, s.inputs, 1, 1, static_cast<int>(x.size() * sizeof(float))), 0);
    ASSERT_EQ(instance.forward(), 0);
    std::vector<float> out(static_cast<size_t>(rows * s.hidden));
    ASSERT_EQ(instance.getOutput("lstm", out.data()), 0);
    for (int r = 0; r < rows; ++r) {
      const std::vector<double> want = ref.step(r, {x.begin() + r * s.inputs, x.begin() + (r + 1) * s.inputs});
      for (int k = 0; k < s.hidden; ++k)
        EXPECT_NEAR(out[r * s.hidden + k], want[k], 2e-5) << "step " << step << ", row " << r << ", unit " << k;
    }
  }
}

// Only fp32 has a leaf: another data type is refused with the creator's message, naming the op's file.
TEST(StackLstmCPU, OtherDataTypesAreRefusedNamingTheOpFile) {
  ClassicModel model = stackLstmModel(LstmNet());
  model.data_type = 9;  // fp16
  EXPECT_EQ(nolktest::refusalMessages(std::move(model), "File: inference/runtime/cpu/op/stacklstm_cpu, Func: create() --- "
                                                        "StackLstmCPUCreator do not support 2 type yet."),
            1);
}

}  // namespace
