#include "llm_backend/apu/apu_eval_lookahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <vector>

#include "llm_backend/apu/apu_3b_eval_factory.h"
#include "llm_backend/apu/apu_eval_speculative.h"
#include "llm_backend/apu/apu_ngram.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval_parallel/eval_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using paralleltest::Context;
using paralleltest::EvalModel;
using paralleltest::Generation;
using paralleltest::generate;
using paralleltest::small_config;
using paralleltest::write_model;

TEST(LookaheadMatched, CountsConfirmedGuesses) {
  struct Case {
    std::vector<int> sampled, guesses;
    int want;
  };
  const Case cases[] = {
      {{}, {}, 0},
      {{7}, {3}, 0},                      // a decode of one token confirms nothing
      {{9, 4, 5, 6}, {3, 4, 5, 6}, 0},    // the model's first token is not the first guess
      {{4, 5, 9, 6}, {3, 4, 5, 6}, 2},    // correction at the third guess
      {{4, 5, 6, 8}, {3, 4, 5, 6}, 3},    // every guess confirmed, 8 follows
      {{4, 5}, {3, 4, 5, 6}, 1},          // only as far as both hold entries
      {{4, 5, 6, 7, 8}, {3, 4, 5}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(qel::lookahead_matched(c.sampled, c.guesses), c.want);
}

TEST(ParallelDecodingFactory, MakesBothStrategies) {
  std::unique_ptr<qel::APUBaseEval> lookahead(qel::new_apu_eval(qel::APUEvalKind::Lookahead));
  EXPECT_NE(dynamic_cast<qel::APUEvalLookahead*>(lookahead.get()), nullptr);
  std::unique_ptr<qel::APUBaseEval> speculative(qel::new_apu_eval(qel::APUEvalKind::Speculative));
  EXPECT_NE(dynamic_cast<qel::APUEvalSpeculative*>(speculative.get()), nullptr);
}

// A prompt whose n-grams repeat.
const std::vector<int> kPrompt = {5, 9, 12, 5, 9, 12, 5, 9, 12, 5, 9};

class LookaheadTest : public apuevaltest::EvalTest {
 protected:
  static Generation plain_run(int n_tokens) {
    static const EvalModel plain = write_model("lookahead_plain", small_config(1));
    Context c(plain);
    qel::APUEval eval;
    return generate(eval, c, kPrompt, n_tokens);
  }
};

// Same model, decode graphs of 1, 2 and 4 rows: the output is the plain evaluation's, every step
// yields 1 to decode_piece tokens for one graph run, the cache grows by exactly the accepted rows, and
// the counters add up.
TEST_F(LookaheadTest, OutputEqualsPlainWithFewerRuns) {
  const int n_tokens = 40;
  const Generation plain = plain_run(n_tokens);
  ASSERT_EQ(plain.ret, 0);
  ASSERT_EQ(plain.output.size(), static_cast<size_t>(n_tokens));

  for (int dp : {1, 2, 4}) {
    SCOPED_TRACE(dp);
    npu_sim::reset();
    const EvalModel m = write_model("lookahead_" + std::to_string(dp), small_config(dp));
    Context c(m);
    qel::APUEvalLookahead eval;
    nolktest::LogCapture log;
    const Generation run = generate(eval, c, kPrompt, n_tokens);
    ASSERT_EQ(run.ret, 0) << log.dump();
    ASSERT_GE(run.output.size(), plain.output.size());
    EXPECT_EQ(std::vector<int>(run.output.begin(), run.output.begin() + n_tokens), plain.output);
    EXPECT_TRUE(log.contains("lookahead num " + std::to_string(dp)));

    int accepted = 0, longest = 0;
    const int row = m.cfg.hd * 2;
    for (size_t i = 0; i < run.steps.size(); ++i) {
      const int n = static_cast<int>(run.steps[i].size());
      EXPECT_GE(n, 1);
      EXPECT_LE(n, dp);
      accepted += n - 1;
      longest = std::max(longest, n);
      EXPECT_EQ(run.pos[i + 1] - run.pos[i], n) << "step " << i;
      EXPECT_EQ(run.kv_offset[i + 1] - run.kv_offset[i], n * row) << "step " << i;
    }
    const int steps = static_cast<int>(run.steps.size());
    const int decoded = static_cast<int>(run.output.size()) - 1;
    EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[0]).executions, steps);
    EXPECT_EQ(c.ctx.n_accepted, accepted);
    EXPECT_EQ(eval.statistics().n_decode_runs, steps);
    EXPECT_EQ(eval.statistics().n_decoded, decoded);
    EXPECT_EQ(log.count("eval_model_decode: predict " + std::to_string(dp) + ", found "), steps);
    if (dp == 1) {
      EXPECT_EQ(steps, decoded);
      EXPECT_EQ(c.ctx.n_predicted, 0);
    } else {
      EXPECT_LT(steps, decoded) << "no step confirmed a guess";
      EXPECT_GT(c.ctx.n_predicted, 0);
    }
    if (dp == 4) {
      EXPECT_EQ(longest, 4);
    }
  }
}

// A scripted model that continues the cycle 10 11 2 13 except at position 14, where it writes 30: the
// first step confirms all three guesses (the end-of-sequence id 2 among them is an ordinary token
// here), the second none, the third three stale ones; the predictor learns the pairs each step
// verified.
TEST_F(LookaheadTest, StepsConfirmingAllOrNoGuesses) {
  const std::vector<int> cycle = {10, 11, 2, 13};
  std::vector<int> script(64);
  for (size_t i = 0; i < script.size(); ++i) script[i] = cycle[i % 4];
  script[14] = 30;
  npufixture::ApuModelConfig cfg = small_config(4);
  cfg.mode = "scripted";
  cfg.script = script;
  const EvalModel m = write_model("lookahead_scripted", cfg);
  Context c(m);
  qel::APUEvalLookahead eval;
  eval.init(&c.ctx, &c.ctx.setup.main_params);
  ASSERT_EQ(eval.load_model("tiny"), 0);
  std::vector<int> tokens(script.begin(), script.begin() + 9);
  ASSERT_EQ(eval.eval_model_prefill(tokens, &c.sampling), 0);
  ASSERT_EQ(tokens, std::vector<int>{11});
  const int offset = eval.params().kv_offset;
  const auto& ngram = dynamic_cast<const qel::NGram&>(*eval.predictor());
  const auto pair = [&](int at) { return std::make_pair(ngram.table()[0][at], ngram.table()[1][at]); };
  const int row = m.cfg.hd * 2;

  // Guesses 2 13 10 after 11, all confirmed; the model's token after the last guess is 11.
  ASSERT_EQ(eval.eval_model_decode(tokens, &c.sampling), 0);
  EXPECT_EQ(tokens, (std::vector<int>{2, 13, 10, 11}));
  EXPECT_EQ(eval.params().pos, 13);
  EXPECT_EQ(eval.params().kv_offset, offset + 4 * row);
  EXPECT_EQ(c.ctx.n_predicted, 3);
  EXPECT_EQ(c.ctx.n_accepted, 3);
  EXPECT_EQ(ngram.updates(), 1);
  EXPECT_EQ(pair(0), std::make_pair(10, 11)) << "the only new pair: last guess, the token after it";
  EXPECT_EQ(pair(1), std::make_pair(11, 2)) << "seeded from the prompt";

  // The same guesses after 11 again; the model writes 30, so nothing is confirmed.
  ASSERT_EQ(eval.eval_model_decode(tokens, &c.sampling), 0);
  EXPECT_EQ(tokens, std::vector<int>{30});
  EXPECT_EQ(eval.params().pos, 14);
  EXPECT_EQ(eval.params().kv_offset, offset + 5 * row);
  EXPECT_EQ(c.ctx.n_predicted, 6);
  EXPECT_EQ(c.ctx.n_accepted, 3);
  // Window 1 holds (t, the model's token) and the pairs of the rejected rows, the fourth running into
  // window 2.
  EXPECT_EQ(pair(3), std::make_pair(11, 30));
  EXPECT_EQ(pair(4), std::make_pair(2, script[15]));
  EXPECT_EQ(pair(5), std::make_pair(13, script[16]));
  EXPECT_EQ(pair(6), std::make_pair(10, script[17]));

  // 30 is no key, so there is no chain; the draft buffer still holds what the last update left
  // (30 13 10 11), and those stale guesses happen to be the model's next tokens: all three are
  // accepted though none was predicted.
  ASSERT_EQ(eval.eval_model_decode(tokens, &c.sampling), 0);
  EXPECT_EQ(tokens, (std::vector<int>{13, 10, 11, 2}));
  EXPECT_EQ(c.ctx.n_predicted, 6);
  EXPECT_EQ(c.ctx.n_accepted, 6);
  EXPECT_EQ(eval.statistics().n_decode_runs, 3);
  EXPECT_EQ(eval.statistics().n_decoded, 9);
}

// A step needs room for all of its rows, even when fewer would be kept.
TEST_F(LookaheadTest, StepMustFitWhole) {
  const EvalModel m = write_model("lookahead_full", small_config(4));
  Context c(m);
  qel::APUEvalLookahead eval;
  std::vector<int> prompt(m.cfg.ML - 3, 7);
  eval.init(&c.ctx, &c.ctx.setup.main_params);
  ASSERT_EQ(eval.load_model("tiny"), 0);
  ASSERT_EQ(eval.eval_model_prefill(prompt, &c.sampling), 0);
  nolktest::LogCapture log;
  std::vector<int> tokens = prompt;
  EXPECT_EQ(eval.eval_model_decode(tokens, &c.sampling), 4);
  EXPECT_TRUE(log.contains("promot token num: 65 is larger than max cache size: 64, ")) << log.dump();
  EXPECT_TRUE(log.contains("eval_model_decode: inner_eval_model_decode failed, ret = 4"));
  EXPECT_EQ(eval.params().pos, m.cfg.ML - 3);
  EXPECT_EQ(tokens, prompt);
}

TEST_F(LookaheadTest, RefusedPredictionOrNoPredictorFailsTheStep) {
  const EvalModel m = write_model("lookahead_refused", small_config(4));
  Context c(m);
  nolktest::LogCapture log;
  qel::APUEvalLookahead eval;
  std::vector<int> tokens = {3};
  EXPECT_EQ(eval.eval_model_decode(tokens, &c.sampling), 4);  // before init: no predictor
  EXPECT_TRUE(log.contains("eval_model_decode: eval model predictor is null"));

  eval.init(&c.ctx, &c.ctx.setup.main_params);
  ASSERT_EQ(eval.load_model("tiny"), 0);
  std::vector<int> prompt = kPrompt;
  ASSERT_EQ(eval.eval_model_prefill(prompt, &c.sampling), 0);
  const int pos = eval.params().pos;
  tokens = {-1};
  EXPECT_EQ(eval.eval_model_decode(tokens, &c.sampling), 4);
  EXPECT_TRUE(log.contains("predict_2gram: input token is illegal: -1"));
  EXPECT_TRUE(log.contains("eval_model_decode: predictor failed to predict"));
  tokens.clear();
  EXPECT_EQ(eval.eval_model_decode(tokens, &c.sampling), 4);
  EXPECT_EQ(eval.params().pos, pos);
  EXPECT_EQ(c.ctx.n_predicted, 0);
  EXPECT_EQ(npu_sim::counters(m.files.decode_graphs[0]).executions, 0);
}

}  // namespace
