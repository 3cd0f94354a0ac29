// LinearChainCRF (op 114) through the classic operator harness: Viterbi decoding against a brute-force
// search over every tag path (double precision), with and without start/end scores, in NCHW and NC4HW4
// nets; the emissions are never changed; shapes the transitions do not cover and missing scores are refused,
// and without an intermediate buffer resize fails with -4.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/log/nolk_log.h"
#include "tests/support/classic_fixture/blocked_layout.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/operator_access.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kCRF = 114;

struct Crf {
  int steps, tags;
  std::vector<float> emissions, transitions, start, end;  // start/end empty: flag off
};

// Every path of S steps over T tags, scored in double; the best one (the first found wins ties).
std::vector<int32_t> bruteForce(const Crf& c) {
  std::vector<int32_t> path(c.steps, 0), best;
  double best_score = -std::numeric_limits<double>::infinity();
  while (true) {
    double score = 0;
    for (int t = 0; t < c.steps; ++t) {
      score += c.emissions[t * c.tags + path[t]];
      if (t > 0) score += c.transitions[path[t - 1] * c.tags + path[t]];
    }
    if (!c.start.empty()) score += c.start[path[0]] + c.end[path[c.steps - 1]];
    if (score > best_score) best_score = score, best = path;
    int t = c.steps - 1;
    while (t >= 0 && ++path[t] == c.tags) path[t--] = 0;
    if (t < 0) return best;
  }
}

std::vector<float> values(size_t n, int seed, float offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 37 + seed * 11) % 53) * 0.173f + offset;
  return v;
}

ClassicModel crfModel(const Crf& c, size_t weight_count, int transition_tags) {
  ClassicLayer op;
  op.name = "crf";
  op.type = "LinearChainCRF";
  op.op_type = kCRF;
  op.outputs = {{c.steps, 1, 1, 1}};
  const bool start_end = !c.start.empty();
  op.param = [start_end](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateLinearChainCRFParam(fbb, start_end, true).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{c.steps, c.tags, 1, 1}}, op);
  model.data_format = 0;
  const std::vector<float> weights[] = {c.transitions, c.start, c.end};
  for (size_t i = 0; i < weight_count; ++i) {
    nolktest::ClassicWeight w;
    w.dims = i == 0 ? std::vector<int32_t>{transition_tags, transition_tags} : std::vector<int32_t>{c.tags};
    // Stored at the extent an NC4HW4 net gives them: axis 1 (axis 0 of a vector) in whole blocks.
    std::vector<float> values = weights[i].empty() ? std::vector<float>(c.tags, 9.0f) : weights[i];
    values.resize(static_cast<size_t>(w.dims.size() == 1 ? 1 : w.dims[0]) * ((w.dims.back() + 3) / 4 * 4), 0.0f);
    w.bytes = nolktest::bytesOf(values);
    model.weights.push_back(w);
    model.layers.back().weights.push_back(static_cast<int>(i));
  }
  return model;
}

Crf makeCrf(int steps, int tags, bool start_end, float offset) {
  Crf c{steps, tags, values(steps * tags, 1, offset), values(tags * tags, 2, offset), {}, {}};
  if (start_end) c.start = values(tags, 3, offset), c.end = values(tags, 4, offset);
  return c;
}

class LinearChainCRF : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Negative offsets make every path sum negative, which a best initialised to 0 would get wrong. Two
// forwards over the same input decode the same path, and the input block is left as it was. In an
// NC4HW4 net each step's scores and tag id start a channel block (tag counts not a multiple of 4 leave
// spare lanes, filled here with scores that would win).
TEST(LinearChainCRFDecode, MatchesBruteForce) {
  struct Case {
    int steps, tags;
    bool start_end;
    float offset;
  };
  const Case cases[] = {{1, 3, false, 0.0f}, {1, 3, true, -9.0f}, {3, 1, true, 0.0f},  {5, 4, false, -20.0f},
                        {5, 4, true, 0.5f},  {6, 3, true, -4.0f}, {4, 5, false, 1.0f}, {4, 6, true, -0.7f}};
  for (const uint8_t format : {0, 2}) {
    const int block = format == 2 ? 4 : 1;
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << k.steps << "x" << k.tags << (k.start_end ? " start/end" : "") << ", block "
                                      << block);
      const Crf c = makeCrf(k.steps, k.tags, k.start_end, k.offset);
      ClassicModel model = crfModel(c, 3, k.tags);
      model.data_format = format;
      ClassicOpHarness h(std::move(model));
      ASSERT_EQ(h.status(), 0);
      const std::vector<int> dims = {k.steps, k.tags, 1, 1};
      const std::vector<float> input = nolktest::toBlocked(c.emissions, dims, block, 1000.0f);
      ASSERT_TRUE(h.setInput("data", dims, input));
      const std::vector<int32_t> want = bruteForce(c);
      for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(h.forward());
        const std::vector<int32_t> out = h.output<int32_t>("crf");
        ASSERT_GE(out.size(), static_cast<size_t>(k.steps * block));
        std::vector<int32_t> got(k.steps);
        for (int t = 0; t < k.steps; ++t) got[t] = out[t * block];
        EXPECT_EQ(got, want) << "run " << run;
      }
      const auto* kept = static_cast<const float*>(h.feature("data")->memBlock()->data_);
      EXPECT_EQ(std::vector<float>(kept, kept + input.size()), input);
      EXPECT_TRUE(h.guardIntact("crf"));
    }
  }
}

// Equal scores everywhere: the lowest predecessor and the lowest final tag win, so the path is all 0.
TEST(LinearChainCRFDecode, TiesGoToTheLowestTag) {
  Crf c{4, 3, std::vector<float>(12, -1.0f), std::vector<float>(9, 0.5f), {}, {}};
  ClassicOpHarness h(crfModel(c, 1, 3));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {4, 3, 1, 1}, c.emissions));
  ASSERT_TRUE(h.forward());
  std::vector<int32_t> got = h.output<int32_t>("crf");
  got.resize(4);
  EXPECT_EQ(got, std::vector<int32_t>(4, 0));
}

// [20, 9] gives [20, 1, 1, 1] with one tag per step, and a later, longer input is planned again.
TEST(LinearChainCRFDecode, OutputShapeFollowsTheSteps) {
  const Crf c = makeCrf(20, 9, false, 0.0f);
  ClassicModel model = crfModel(c, 1, 9);
  model.capacity_scale = 2;
  ClassicOpHarness h(std::move(model));
  ASSERT_EQ(h.status(), 0);
  EXPECT_EQ(h.feature("crf")->dims_, (std::vector<int>{20, 1, 1, 1}));
  EXPECT_EQ(h.feature("crf")->count_, 20);
  const Crf longer = makeCrf(40, 9, false, -1.0f);
  ASSERT_TRUE(h.setInput("data", {40, 9, 1, 1}, longer.emissions));
  ASSERT_TRUE(h.forward());
  std::vector<int32_t> got = h.output<int32_t>("crf");
  ASSERT_GE(got.size(), 40u);
  for (int t = 0; t < 40; ++t) EXPECT_TRUE(got[t] >= 0 && got[t] < 9) << t;
  EXPECT_EQ(h.feature("crf")->count_, 40);
}

// Without an intermediate buffer the decoder has nowhere for its path table: resize fails with -4, and
// a forward refuses rather than use scratch nobody planned.
TEST_F(LinearChainCRF, WithoutAnIntermediateBufferResizeFailsWithMinus4) {
  *nolkllm::getLogLevel() = 4;
  ClassicOpHarness h(crfModel(makeCrf(3, 5, false, 0.0f), 1, 5));
  ASSERT_EQ(h.status(), 0);
  nolkllm::Operator* op = h.op("crf");
  nolkllm::IntermediateBuffer*& buffer = nolktest::OperatorAccess::intermediateBuffer(op);
  nolkllm::IntermediateBuffer* const kept = buffer;
  buffer = nullptr;
  nolktest::LogCapture log;
  EXPECT_EQ(op->resize(), -4);
  EXPECT_EQ(log.count("Func: resize() --- intermediate_buffer_ is nullptr, cannot alloc temp memory!"), 1)
      << log.dump();
  EXPECT_EQ(op->forward(), -1);
  buffer = kept;
}

TEST_F(LinearChainCRF, RefusedModels) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    size_t weights;
    int tags, transition_tags;
    bool start_end;
    uint8_t data_type;
    const char* message;
  };
  const Case cases[] = {
      {"tags differ from the transitions", 1, 4, 3, false, 4, "emissions [2, 4] do not fit 3 tags."},
      {"start/end flag without the scores", 1, 4, 4, true, 4, "weight 1 has no data."},
      {"int8 net", 1, 8, 8, false, 1, "LinearChainCRFCreator does not support 6 type yet."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClassicModel model = crfModel(makeCrf(2, k.tags, k.start_end, 0.0f), k.weights, k.transition_tags);
    if (k.data_type == 1) model.quantised(1, 0.1f, 0);
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_NE(h.status(), 0);
    EXPECT_EQ(log.count(k.message), 1) << log.dump();
  }
}

}  // namespace
