// BiLstm (op 72) through the classic operator harness against a double step-by-step LSTM per direction
// and PyTorch's outputs (tools/recurrent_golden): packed weights from the fixture kit, several sizes, 1
// and 4 threads, repeated forwards; and the sizes that do not fit the input or the weights refuse the
// build.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "reference/lstm_fp32_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tests/support/classic_fixture/lstm_packing.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kBiLstm = 72;

struct Sizes {
  int steps, inputs, hidden;
};

using nolktest::recurrentValues;

// The natural weights of both directions: wIh, wHh and bias of direction d.
struct Direction {
  std::vector<float> w_ih, w_hh, bias;
};

Direction direction(const Sizes& s, int d) {
  return {recurrentValues(4 * s.hidden * s.inputs, 1 + d), recurrentValues(4 * s.hidden * s.hidden, 3 + d),
          recurrentValues(4 * s.hidden, 5 + d)};
}

// Parameters H, D, I as given; `bias_floats` trims or keeps the bias tensor.
ClassicModel biLstmModel(const Sizes& s, int param_hidden, int param_dirs, int param_inputs, int bias_floats) {
  ClassicModel m;
  std::vector<float> w, b;
  for (int d = 0; d < 2; ++d) {
    const Direction dir = direction(s, d);
    const std::vector<float> in = nolktest::packLstmRows(dir.w_ih, 4 * s.hidden, s.inputs);
    const std::vector<float> rec = nolktest::packLstmRows(dir.w_hh, 4 * s.hidden, s.hidden);
    w.insert(w.end(), in.begin(), in.end());
    w.insert(w.end(), rec.begin(), rec.end());
    b.insert(b.end(), dir.bias.begin(), dir.bias.end());
  }
  b.resize(static_cast<size_t>(bias_floats));
  ClassicLayer op;
  op.name = "lstm";
  op.type = "BiLstm";
  op.op_type = kBiLstm;
  op.outputs = {{s.steps, 2 * s.hidden, 1, 1}};
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateBiLstmParam(fbb, 0, 0, 0, 0, 0, param_hidden, 0, param_dirs, param_inputs).Union();
  };
  op.weights = {0, 1};
  m = nolktest::oneLayerModel({{s.steps, s.inputs, 1, 1}}, op);
  m.weights = {nolktest::floatWeight({static_cast<int32_t>(w.size())}, w),
               nolktest::floatWeight({static_cast<int32_t>(b.size())}, b)};
  return m;
}

ClassicModel biLstmModel(const Sizes& s) { return biLstmModel(s, s.hidden, 2, s.inputs, 8 * s.hidden); }

// Odd input widths (padded columns), one step, several hidden blocks; also against PyTorch's
// bidirectional LSTM on the same weights and inputs.
TEST(BiLstmCPU, MatchesTheStepByStepReferenceAndPyTorch) {
  const Sizes cases[] = {{3, 5, 4}, {1, 3, 8}, {5, 8, 12}};
  const auto torch = nolktest::goldenOutputs("tests/inference/runtime/cpu/op/bilstm/data/bilstm_torch.json");
  for (const Sizes& s : cases) {
    const auto golden = torch.find({s.steps, s.inputs, s.hidden});
    ASSERT_NE(golden, torch.end()) << "no PyTorch output for T " << s.steps << ", I " << s.inputs << ", H " << s.hidden;
    const std::vector<int> dims = {s.steps, s.inputs, 1, 1};
    const std::vector<float> x = recurrentValues(static_cast<size_t>(s.steps * s.inputs), 9);
    std::vector<std::vector<double>> want;
    for (int d = 0; d < 2; ++d) {
      const Direction dir = direction(s, d);
      want.push_back(nolkref::lstmDirection(x, s.steps, s.inputs, dir.w_ih, dir.w_hh, dir.bias, s.hidden, d == 1));
    }
    std::vector<float> first;
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "T " << s.steps << ", I " << s.inputs << ", H " << s.hidden << ", threads "
                                      << threads);
      ClassicOpHarness h(biLstmModel(s), {threads});
      ASSERT_EQ(h.status(), 0);
      ASSERT_TRUE(h.setInput("data", dims, nolktest::toBlocked(x, dims, 4)));
      for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(h.forward());
        const std::vector<float> out = h.output<float>("lstm");
        ASSERT_EQ(out.size(), static_cast<size_t>(s.steps * 2 * s.hidden));
        for (int t = 0; t < s.steps; ++t)
          for (int d = 0; d < 2; ++d)
            for (int k = 0; k < s.hidden; ++k)
              EXPECT_NEAR(out[(t * 2 + d) * s.hidden + k], want[d][t * s.hidden + k], 2e-5) << t << " " << d << " " << k;
        for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], golden->second[i], 2e-5) << "PyTorch, value " << i;
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << "run " << run;  // repeated runs and thread counts agree exactly
        EXPECT_TRUE(h.guardIntact("lstm"));
      }
    }
  }
}

// Sizes that do not fit: the net is not built.
TEST(BiLstmCPU, SizesNotMatchingTheInputOrWeightsRefuseTheBuild) {
  const Sizes s{2, 5, 8};
  struct Case {
    const char* what;
    int hidden, dirs, inputs, bias_floats;
  } cases[] = {
      {"input width differs from the input's channels", 8, 2, 6, 64},
      {"hidden size not a multiple of 4", 6, 2, 5, 64},
      {"one direction", 8, 1, 5, 64},
      {"no hidden size", 0, 2, 5, 64},
      {"hidden size larger than the weights", 12, 2, 5, 96},
      {"biases of one direction only", 8, 2, 5, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClassicOpHarness h(biLstmModel(s, c.hidden, c.dirs, c.inputs, c.bias_floats));
    EXPECT_NE(h.status(), 0);
  }
  // Weights of 8-bit elements hold a quarter of the bytes the floats would need.
  ClassicModel bytes = biLstmModel(s);
  bytes.weights[0].data_type = 1;
  EXPECT_NE(ClassicOpHarness(bytes).status(), 0) << "int8 weights";
}

// Only fp32 has a leaf: another data type is refused with the creator's message, naming the op's file.
TEST(BiLstmCPU, OtherDataTypesAreRefusedNamingTheOpFile) {
  ClassicModel model = biLstmModel(Sizes{2, 5, 8});
  model.data_type = 9;  // fp16
  EXPECT_EQ(nolktest::refusalMessages(std::move(model), "File: inference/runtime/cpu/op/bilstm_cpu, Func: create() --- "
                                                        "BiLstmCPUCreator do not support 2 type yet."),
            1);
}

}  // namespace
