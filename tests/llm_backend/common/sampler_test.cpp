/*
 * Tests llm_sample_top_k_top_p_internal_v2 for half and float logits through a typed fixture,
 * together with its draw_position helper and sample_row_width. The fixture's sample passes its own
 * mt19937. Seeded cases therefore fix the draws and compare ids worked out by hand from
 * ranked_row's weights. Calls within a case run in a fixed order, because each sampled call
 * consumes two generator outputs and greedy or empty-row calls consume none. Other cases pin down
 * how temperature, repetition penalty, top-k and top-p combine, and show that non-finite rows
 * still yield an index in range.
 */
#include "llm_backend/common/sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

#include "llm_backend/common/qel_log.h"
#include "tests/support/log_capture.h"

namespace {

// First outputs of std::mt19937 with its default seed 5489, and the draws u = (x1 + x2 * 2^32) * 2^-64
// that consecutive pairs of them give.
constexpr uint32_t kMtOutputs[] = {3499211612u, 581869302u, 3890346734u, 3586334585u,
                                   545404204u,  4161255391u, 3922919429u, 949333985u};
// u = 0.13548, 0.83501, 0.96887, 0.22103.

// The logit type wrapped in a tag: the half type has no run-time type information for the test names.
struct HalfLogits {
  using type = qel::half;
};
struct FloatLogits {
  using type = float;
};

// Each TYPED_TEST runs once per tag in LogitTypes, with T as that tag's logit element type.
template <typename Tag>
class Sampler : public ::testing::Test {
 protected:
  using T = typename Tag::type;

  // Each value is rounded to T, so the half cases carry half-precision error.
  static std::vector<T> row(std::initializer_list<double> values) {
    std::vector<T> r;
    for (double v : values) r.push_back(static_cast<T>(v));
    return r;
  }
  // The row of weights {1, 2, 10, 3, 4, 6, 5, 4.5, 1.5, 0.5} as logits: ranked by weight the ids are
  // 2, 5, 6, 7, 4, 3, 1, 8, 0, 9.
  static std::vector<T> ranked_row() {
    std::vector<T> r;
    // Storing log(w) makes the softmax at temperature 1 equal to w divided by the weight sum, 37.5
    // here, so the weights give the probabilities directly.
    for (double w : {1.0, 2.0, 10.0, 3.0, 4.0, 6.0, 5.0, 4.5, 1.5, 0.5}) r.push_back(static_cast<T>(std::log(w)));
    return r;
  }
  // history is taken by value so that the test's temporary lists can bind to the callee's
  // non-const reference parameter; rng is the fixture's generator, so its state carries over
  // between calls within one test.
  int sample(std::vector<T>& logits, std::vector<int> history, int window, int top_k, double top_p, double temp,
             double penalty) {
    return qel::llm_sample_top_k_top_p_internal_v2<T>(static_cast<int>(logits.size()), logits.data(), history,
                                                      window, top_k, top_p, temp, penalty, rng);
  }
  // Four draws from a fresh default-seeded generator.
  std::vector<int> four_draws(int top_k, double top_p, double temp) {
    // Reseeding with 5489, the mt19937 default, makes every call to four_draws start from the
    // kMtOutputs draws listed above.
    rng.seed(5489);
    std::vector<T> logits = ranked_row();
    std::vector<int> ids;
    // With no history and penalty 1.0, only top-k, top-p and temperature shape these draws.
    for (int i = 0; i < 4; ++i) ids.push_back(sample(logits, {}, 0, top_k, top_p, temp, 1.0));
    return ids;
  }
  std::mt19937 rng;
};

using LogitTypes = ::testing::Types<HalfLogits, FloatLogits>;
TYPED_TEST_SUITE(Sampler, LogitTypes);

// This pins the generator underneath the hand-worked cases, so a failure there points at the
// sampler and not at the engine's outputs.
TYPED_TEST(Sampler, GeneratorOutputsAreTheKnownOnes) {
  std::mt19937 fresh;
  for (uint32_t x : kMtOutputs) ASSERT_EQ(fresh(), x);
}

TYPED_TEST(Sampler, NonPositiveTemperatureIsGreedyAndLeavesTheGenerator) {
  // The generator is copied so the end of the test can show that no greedy or empty-row call
  // consumed an output.
  const std::mt19937 before = this->rng;
  auto logits = this->row({1, 3, 3});
  for (double temp : {0.0, -1.0, std::nan("")}) {
    // The result is 1 even though history holds id 1 twice and the penalty is 1.1, which would
    // drop it to 2.73 below id 2's 3. So the greedy path takes the first largest raw logit without
    // applying the penalty.
    EXPECT_EQ(this->sample(logits, {1, 1}, 2, 40, 0.95, temp, 1.1), 1) << temp;
  }
  auto single = this->row({5});
  EXPECT_EQ(this->sample(single, {}, 0, 40, 0.95, 0.0, 1.1), 0);
  auto falling = this->row({4, -1, 2});
  EXPECT_EQ(this->sample(falling, {}, 0, 40, 0.95, 0.0, 1.1), 0);
  auto empty = this->row({});
  // An empty row gives 0 even at a positive temperature, and draws nothing.
  EXPECT_EQ(this->sample(empty, {}, 0, 40, 0.95, 0.8, 1.1), 0);
  EXPECT_TRUE(this->rng == before);
}

TYPED_TEST(Sampler, EverySampledCallTakesExactlyTwoGeneratorOutputs) {
  auto logits = this->ranked_row();
  auto single = this->row({0.5});
  struct Case {
    std::vector<typename TypeParam::type>* logits;
    int top_k;
    double top_p;
  };
  // Top-k 1, top-k 0 with top-p 0, and a one-entry row all leave a single candidate, yet each
  // still consumes two outputs.
  const Case cases[] = {{&logits, 40, 0.95}, {&logits, 1, 1.0}, {&logits, 0, 0.0}, {&single, 40, 0.95}};
  for (const Case& c : cases) {
    std::mt19937 expected = this->rng;
    // discard(2) advances the copy by the two outputs the sampler is expected to take.
    expected.discard(2);
    this->sample(*c.logits, {2, 5}, 2, c.top_k, c.top_p, 0.8, 1.1);
    EXPECT_TRUE(this->rng == expected) << "top_k " << c.top_k << " top_p " << c.top_p;
  }
}

// Hand-computed from the weights and the draws u above.
TYPED_TEST(Sampler, SeededDrawsFollowTheRunningSumsOfTheKeptCandidates) {
  // All ten kept, running sums of weight / 37.5: .267 .427 .560 .680 .787 .867 .920 .960 .987.
  const std::vector<int> all = {2, 3, 0, 2};
  // Top-k 0, 10 and 50 keep all ten ids, so 0 or a k at or above the row size cuts nothing. For
  // example, u = .835 passes five running sums, up to .787, so the sixth ranked id, 3, is drawn; u
  // = .969 passes eight sums and gives id 0.
  EXPECT_EQ(this->four_draws(0, 1.0, 1.0), all);
  EXPECT_EQ(this->four_draws(10, 1.0, 1.0), all);
  EXPECT_EQ(this->four_draws(50, 1.0, 1.0), all);
  // Top-k 3 keeps ids 2, 5, 6 in descending order: sums 10/21 and 16/21.
  EXPECT_EQ(this->four_draws(3, 1.0, 1.0), (std::vector<int>{2, 6, 6, 2}));
  // Temperature 0.5 squares the weights: 100, 36, 25, sums .621 and .845.
  EXPECT_EQ(this->four_draws(3, 1.0, 0.5), (std::vector<int>{2, 5, 6, 2}));
  // Top-p 0.7 is reached at the fifth candidate (.787): ids 2, 5, 6, 7, 4 stay, sums over 29.5.
  EXPECT_EQ(this->four_draws(0, 0.7, 1.0), (std::vector<int>{2, 7, 4, 2}));
  // Top-p 0 keeps only the best.
  EXPECT_EQ(this->four_draws(0, 0.0, 1.0), (std::vector<int>{2, 2, 2, 2}));
  // NaN top-p cuts nothing.
  EXPECT_EQ(this->four_draws(0, std::nan(""), 1.0), all);
}

TYPED_TEST(Sampler, TopPStopsAtTheFirstCandidateThatReachesIt) {
  // Probabilities .96 (id 1) and .04 (id 0); the draw u = .969 lies past .96.
  auto logits = this->row({0.0, std::log(24.0)});
  this->rng.seed(5489);
  // Skipping four outputs means this call uses the third pair, u = .969.
  this->rng.discard(4);
  EXPECT_EQ(this->sample(logits, {}, 0, 0, 0.95, 1.0, 1.0), 1) << ".96 reaches .95: id 0 is cut";
  this->rng.seed(5489);
  this->rng.discard(4);
  EXPECT_EQ(this->sample(logits, {}, 0, 0, 0.97, 1.0, 1.0), 0) << ".96 does not reach .97: both stay";
}

// With top_p 0 the highest score after the penalty wins, which shows the penalised scores.
TYPED_TEST(Sampler, PenaltyDividesPositiveAndMultipliesNegativeLogitsOnce) {
  // Each row has two entries and the calls use top_p 0, so the one survivor shows whether entry
  // 0's penalised score fell below entry 1.
  struct Case {
    std::initializer_list<double> logits;
    std::vector<int> history;
    int window;
    double penalty;
    int expected;
    const char* why;
  };
  const Case cases[] = {
      {{3, 1.4}, {0}, 1, 2.0, 0, "3 scores 1.5, above 1.4"},
      {{3, 1.6}, {0}, 1, 2.0, 1, "3 scores 1.5, below 1.6"},
      {{-3, -5.9}, {0}, 1, 2.0, 1, "-3 scores -6, below -5.9"},
      {{-3, -6.1}, {0}, 1, 2.0, 0, "-3 scores -6, above -6.1"},
      {{3, 2}, {0, 0, 0}, 3, 1.25, 0, "three occurrences penalise once: 2.4 stays above 2"},
      {{3, 2}, {0, 7, 7}, 2, 2.0, 0, "only the last two entries form the window"},
      {{3, 2}, {0}, 0, 2.0, 0, "window 0 penalises nothing"},
      {{3, 2}, {0}, 5, 2.0, 1, "a window longer than the history takes all of it"},
      {{3, 2}, {-1, 2, 100}, 3, 2.0, 0, "ids outside the row are skipped"},
      {{3, 2.9}, {0}, 1, 1.0, 0, "penalty 1 changes nothing"},
  };
  for (const Case& c : cases) {
    auto logits = this->row(c.logits);
    EXPECT_EQ(this->sample(logits, c.history, c.window, 0, 0.0, 1.0, c.penalty), c.expected) << c.why;
  }
}

TYPED_TEST(Sampler, TemperatureScalesScoresBeforeThePenalty) {
  // temp 0.5: 3 -> 6, penalised 3; 2.9 -> 5.8, not penalised.
  auto logits = this->row({3, 2.9});
  EXPECT_EQ(this->sample(logits, {0}, 1, 0, 0.0, 0.5, 2.0), 1);
}

TYPED_TEST(Sampler, TopKOneTakesTheBestScoreAfterThePenalty) {
  // 3 is penalised to 1.5, so 1.6 is the best score whatever the draw.
  auto logits = this->row({3, 1.6, -1});
  // Four calls consume different draws and all return 1, because top-k 1 leaves a single
  // candidate.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(this->sample(logits, {0}, 1, 1, 0.95, 1.0, 2.0), 1);
}

TYPED_TEST(Sampler, SameSeedSameTokens) {
  auto logits = this->ranked_row();
  // Two generators with the same seed must stay in step over twenty identical calls; history
  // changes each iteration, so which entry is penalised varies.
  std::mt19937 a(77), b(77);
  for (int i = 0; i < 20; ++i) {
    std::vector<int> history = {i % 10, 3};
    const int x = qel::llm_sample_top_k_top_p_internal_v2<typename TypeParam::type>(10, logits.data(), history, 2, 5, 0.9, 0.8,
                                                                     1.1, a);
    const int y = qel::llm_sample_top_k_top_p_internal_v2<typename TypeParam::type>(10, logits.data(), history, 2, 5, 0.9, 0.8,
                                                                     1.1, b);
    ASSERT_EQ(x, y);
  }
}

TYPED_TEST(Sampler, NonFiniteLogitsStillGiveAnIdInTheRow) {
  const double inf = std::numeric_limits<double>::infinity();
  // The rows are NaN, positive infinities and all negative infinities, each tried with and without
  // a top-k cut; the only requirement is an id in 0..2.
  for (auto values : {std::initializer_list<double>{std::nan(""), 1, 2}, {inf, inf, 1}, {-inf, -inf, -inf}}) {
    auto logits = this->row(values);
    for (int top_k : {0, 2}) {
      const int id = this->sample(logits, {0, 1}, 2, top_k, 0.9, 0.8, 1.1);
      EXPECT_GE(id, 0);
      EXPECT_LT(id, 3);
    }
  }
}

// A generator whose outputs the test chooses.
struct ScriptedGenerator {
  std::vector<uint32_t> outputs;
  size_t next = 0;
  // at() throws if the sampler asks for more outputs than the case scripted, which fails the case
  // instead of reading past the vector.
  uint32_t operator()() { return outputs.at(next++); }
};

// draw_position counts the running sums of the normalised weights that are not above u, and never
// goes past the last index. u is built from the two scripted outputs as described at kMtOutputs,
// so x2 = 0x80000000 with x1 = 0 gives u = 0.5.
TEST(SamplerDraw, PositionCountsRunningSumsNotAboveU) {
  struct Case {
    std::vector<double> weights;
    uint32_t x1, x2;
    int expected;
    const char* why;
  };
  const Case cases[] = {
      {{1, 1}, 0, 0x80000000u, 1, "u = 0.5 equals the running sum and passes it"},
      {{1, 1}, 0, 0x7FFFFFFFu, 0, "u just below 0.5"},
      {{2, 1, 1}, 0, 0xC0000000u, 2, "u = 0.75 equals the second running sum"},
      {{1, 1, 1}, 0xFFFFFFFFu, 0xFFFFFFFFu, 2, "u rounds to 1.0: the last candidate, never past it"},
      {{3}, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, "one weight"},
      {{0.2, 0.3}, 0, 0x66666666u, 0, "weights normalised by their sum: .4 stays below the sum .4"},
  };
  for (const Case& c : cases) {
    ScriptedGenerator gen{{c.x1, c.x2}};
    EXPECT_EQ(qel::sampler_detail::draw_position(c.weights, gen), c.expected) << c.why;
    // Every draw takes exactly two outputs, even with a single weight.
    EXPECT_EQ(gen.next, 2u) << c.why;
  }
}

TEST(SampleRowWidth, VocabularyClampedToTheRowWithOneWarning) {
  // Threshold 1 lets the warning through whatever earlier tests set.
  qel::log_level_set(1);
  nolktest::LogCapture log;
  // The first argument is the row length and the second is the vocabulary size; the result is the
  // smaller of the two.
  EXPECT_EQ(qel::sample_row_width(32000, 32000), 32000);
  EXPECT_EQ(qel::sample_row_width(32000, 100), 100);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(qel::sample_row_width(32000, 32005), 32000);
  EXPECT_EQ(qel::sample_row_width(100, 200), 100);
  // The clamp from (100, 200) adds no second line, so only one warning appears across the two
  // clamped calls.
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_WARN);
  EXPECT_EQ(log.lines()[0].text,
            "sample_row_width: vocabulary size 32005 is larger than the logits row (32000); sampling 32000 logits");
}

}  // namespace
