#include "llm_backend/apu/apu_eval_speculative.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

constexpr int kEos = 2;

TEST(VerifyProposals, StopsAtTheFirstDisagreementOrAConfirmedEos) {
  struct Case {
    const char* name;
    std::vector<int> proposals, samples;
    std::vector<int> want_tokens;
    int want_matched;
    bool want_eos;
  };
  const Case cases[] = {
      {"all confirmed, then the row after the last", {4, 5, 6}, {4, 5, 6, 7}, {4, 5, 6, 7}, 3, false},
      {"first rejected", {4, 5, 6}, {9, 5, 6, 7}, {9}, 0, false},
      {"second rejected", {4, 5, 6}, {4, 9, 6, 7}, {4, 9}, 1, false},
      {"third rejected", {4, 5, 6}, {4, 5, 9, 7}, {4, 5, 9}, 2, false},
      {"confirmed end of sequence ends the step", {4, kEos, 6}, {4, kEos, 6, 7}, {4, kEos}, 2, true},
      {"end of sequence as the correction", {4, 5}, {kEos, 5, 6}, {kEos}, 0, false},
      {"end of sequence after the last proposal", {4}, {4, kEos}, {4, kEos}, 1, false},
      {"no proposals: row 0 only", {}, {8}, {8}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    std::vector<int> rows;
    const qel::SpeculativeVerdict v = qel::verify_proposals(c.proposals, kEos, [&](int row) {
      rows.push_back(row);
      return c.samples[row];
    });
    EXPECT_EQ(v.tokens, c.want_tokens);
    EXPECT_EQ(v.matched, c.want_matched);
    EXPECT_EQ(v.eos, c.want_eos);
    std::vector<int> want_rows(c.want_tokens.size());
    for (size_t i = 0; i < want_rows.size(); ++i) want_rows[i] = static_cast<int>(i);
    EXPECT_EQ(rows, want_rows) << "rows are sampled in order and only as far as needed";
    EXPECT_EQ(log.count("kx debug eos"), c.want_eos ? 1 : 0);
  }
}

const std::vector<int> kSpeculativePrompt = {5, 9, 12, 5, 9, 12, 5, 9, 12, 5, 9};
const int kTokens = 40;

// A draft that writes `script`: in a scripted graph the token after position p is script[p + 1].
npufixture::ApuModelConfig scripted_draft(std::vector<int> script) {
  npufixture::ApuModelConfig cfg = small_config(1);
  cfg.layers = 1;
  cfg.seed = 2;
  cfg.mode = "scripted";
  cfg.script = std::move(script);
  cfg.strict = false;  // the draft skips over a never-evaluated row after three confirmed proposals
  return cfg;
}

class SpeculativeTest : public apuevaltest::EvalTest {
 protected:
  // The target model run alone: the output speculative decoding must reproduce.
  static const Generation& plain() {
    static const Generation run = [] {
      const EvalModel m = write_model("speculative_plain", small_config(1));
      Context c(m);
      qel::APUEval eval;
      return generate(eval, c, kSpeculativePrompt, kTokens);
    }();
    return run;
  }
};

// The draft's script is the target's own output except at chosen positions, so steps confirm 0, 1, 2
// and 3 proposals; the output is the target's, the draft's position follows the target's after each
// roll-back, and the counters add up.
TEST_F(SpeculativeTest, OutputIsTheTargetsWithEveryAcceptCount) {
  ASSERT_EQ(plain().ret, 0);
  std::vector<int> sequence = kSpeculativePrompt;
  sequence.insert(sequence.end(), plain().output.begin(), plain().output.end());
  const int n = static_cast<int>(kSpeculativePrompt.size());
  const std::set<int> wrong = {n + 1, n + 3, n + 6, n + 16};
  std::vector<int> script = sequence;
  script.resize(80, 7);
  for (int w : wrong) script[w] = script[w] == 3 ? 4 : 3;

  const EvalModel target = write_model("speculative_target", small_config(4));
  const EvalModel draft = write_model("speculative_draft", scripted_draft(script));
  Context c(target, &draft);
  nolktest::LogCapture log;
  qel::APUEvalSpeculative eval;
  std::vector<int> draft_pos;
  const Generation run =
      generate(eval, c, kSpeculativePrompt, kTokens, -1, [&] { draft_pos.push_back(eval.draft().params().pos); });
  ASSERT_EQ(run.ret, 0) << log.dump();
  EXPECT_TRUE(log.contains("speculative draft len 3"));
  ASSERT_GE(run.output.size(), plain().output.size());
  EXPECT_EQ(std::vector<int>(run.output.begin(), run.output.begin() + kTokens), plain().output);

  // Expected confirmations: a draft run with c positions cached writes script[c + 1], so the
  // proposals of a step fed at position s hold until the first wrong one among s + 1 .. s + 3.
  std::vector<int> want_matched;
  for (int s = n; s - n + 1 < kTokens;) {
    int m = 0;
    while (m < 3 && script[s + m + 1] == sequence[s + m + 1]) ++m;
    want_matched.push_back(m);
    s += m + 1;
  }
  std::vector<int> matched;
  int accepted = 0;
  for (const std::vector<int>& step : run.steps) matched.push_back(static_cast<int>(step.size()) - 1);
  EXPECT_EQ(matched, want_matched);
  for (int m : {0, 1, 2, 3}) EXPECT_NE(std::count(matched.begin(), matched.end(), m), 0) << m;
  for (int m : matched) accepted += m;

  const int steps = static_cast<int>(run.steps.size());
  const int row = target.cfg.hd * 2;
  for (int i = 0; i < steps; ++i) {
    EXPECT_EQ(run.pos[i + 1] - run.pos[i], matched[i] + 1) << "step " << i;
    EXPECT_EQ(run.kv_offset[i + 1] - run.kv_offset[i], (matched[i] + 1) * row) << "step " << i;
  }
  EXPECT_EQ(draft_pos, run.pos) << "the roll-back by 2 - matched leaves the draft where the target is";
  EXPECT_EQ(npu_sim::counters(target.files.decode_graphs[0]).executions, steps);
  EXPECT_EQ(npu_sim::counters(draft.files.decode_graphs[0]).executions, 3 * steps);
  EXPECT_EQ(c.ctx.n_predicted, 3 * steps);
  EXPECT_EQ(c.ctx.n_accepted, accepted);
  EXPECT_EQ(eval.statistics().n_decode_runs, steps);
  EXPECT_EQ(eval.statistics().n_decoded, accepted + steps);
}

// A confirmed end-of-sequence proposal ends the step: the tokens end with it and the rows up to it
// enter the target's cache.
TEST_F(SpeculativeTest, ConfirmedEndOfSequenceEndsTheStep) {
  const int n = static_cast<int>(kSpeculativePrompt.size());
  std::vector<int> script(80, 7);
  for (int i = 0; i < 80; ++i) script[i] = 10 + i % 40;
  script[n + 2] = kEos;
  npufixture::ApuModelConfig target_cfg = small_config(4);
  target_cfg.mode = "scripted";
  target_cfg.script = script;
  const EvalModel target = write_model("speculative_eos_target", target_cfg);
  const EvalModel draft = write_model("speculative_eos_draft", scripted_draft(script));
  Context c(target, &draft);
  nolktest::LogCapture log;
  qel::APUEvalSpeculative eval;
  const Generation run = generate(eval, c, kSpeculativePrompt, kTokens, kEos);
  ASSERT_EQ(run.ret, 0) << log.dump();
  ASSERT_EQ(run.steps.size(), 1u);
  EXPECT_EQ(run.steps[0], (std::vector<int>{script[n + 1], kEos}));
  EXPECT_EQ(run.output, (std::vector<int>{script[n], script[n + 1], kEos}));
  EXPECT_EQ(log.count("kx debug eos"), 1);
  EXPECT_EQ(run.pos[1], n + 3);
  EXPECT_EQ(c.ctx.n_accepted, 2);
  EXPECT_EQ(eval.draft().params().pos, n + 3);
}

// With one-row target decodes there is nothing to propose: the draft never runs, yet the predicted
// counter grows by 3 and the draft's position falls back by 2 per step, never below 0.
TEST_F(SpeculativeTest, OneRowDecodeRunsNoDraft) {
  ASSERT_EQ(plain().ret, 0);
  const EvalModel target = write_model("speculative_one_target", small_config(1));
  const EvalModel draft = write_model("speculative_one_draft", scripted_draft(std::vector<int>(80, 7)));
  Context c(target, &draft);
  qel::APUEvalSpeculative eval;
  std::vector<int> draft_pos;
  const Generation run = generate(eval, c, {5, 9, 12}, 6, -1, [&] { draft_pos.push_back(eval.draft().params().pos); });
  ASSERT_EQ(run.ret, 0);
  EXPECT_EQ(draft_pos, (std::vector<int>{3, 1, 0, 0, 0, 0}));
  EXPECT_EQ(run.pos, (std::vector<int>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(npu_sim::counters(draft.files.decode_graphs[0]).executions, 0);
  EXPECT_EQ(c.ctx.n_predicted, 15);
  EXPECT_EQ(c.ctx.n_accepted, 0);
}

// Decode graphs of six rows take five proposals, but the draft runs only three times: the fourth and
// fifth repeat the third. With every token distinct a step confirms three and corrects the fourth.
TEST_F(SpeculativeTest, SixRowDecodeRepeatsTheThirdProposal) {
  std::vector<int> script(80);
  for (int i = 0; i < 80; ++i) script[i] = 3 + i % 60;
  npufixture::ApuModelConfig target_cfg = small_config(6);
  target_cfg.mode = "scripted";
  target_cfg.script = script;
  const EvalModel target = write_model("speculative_six_target", target_cfg);
  const EvalModel draft = write_model("speculative_six_draft", scripted_draft(script));
  Context c(target, &draft);
  nolktest::LogCapture log;
  qel::APUEvalSpeculative eval;
  const Generation run = generate(eval, c, kSpeculativePrompt, 20);
  ASSERT_EQ(run.ret, 0) << log.dump();
  EXPECT_TRUE(log.contains("speculative draft len 5"));
  const int n = static_cast<int>(kSpeculativePrompt.size());
  EXPECT_EQ(run.output, std::vector<int>(script.begin() + n, script.begin() + n + 21));
  for (const std::vector<int>& step : run.steps) EXPECT_EQ(step.size(), 4u);
  const int steps = static_cast<int>(run.steps.size());
  EXPECT_EQ(npu_sim::counters(draft.files.decode_graphs[0]).executions, 3 * steps);
  EXPECT_EQ(c.ctx.n_predicted, 3 * steps);
  EXPECT_EQ(c.ctx.n_accepted, 3 * steps);
}

// Statistics: the context gets the target's and the draft's figures, the draft's decode time is
// printed, and a reset empties both caches while the target keeps its timing figures.
TEST_F(SpeculativeTest, StatisticsAndReset) {
  const EvalModel target = write_model("speculative_stats_target", small_config(4));
  const EvalModel draft = write_model("speculative_stats_draft", scripted_draft(std::vector<int>(80, 7)));
  Context c(target, &draft);
  qel::APUEvalSpeculative eval;
  const Generation run = generate(eval, c, kSpeculativePrompt, 10);
  ASSERT_EQ(run.ret, 0);
  const qel::apu_eval_statistics t = eval.statistics(), d = eval.draft().statistics();
  ASSERT_GT(d.n_decode_runs, 0);

  testing::internal::CaptureStdout();
  EXPECT_EQ(eval.export_statistics(), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.ctx.t_prompt_eval_us, t.t_prompt_eval_us + d.t_prompt_eval_us);
  EXPECT_EQ(c.ctx.n_prompt_tokens, t.n_prompt_tokens);
  EXPECT_EQ(c.ctx.t_model_eval_us, t.t_model_eval_us + d.t_model_eval_us);
  EXPECT_EQ(c.ctx.t_eval_us, t.t_decode_us + d.t_decode_us);
  EXPECT_EQ(c.ctx.n_eval, t.n_decode_runs);
  EXPECT_EQ(c.ctx.n_generated, t.n_decoded);
  char want[128];
  std::snprintf(want, sizeof want, "\n  draft eval time = %8.2f ms / %5d runs   (%8.2f ms per run)",
                d.t_decode_us * 0.001, d.n_decode_runs, d.t_decode_us * 0.001 / d.n_decode_runs);
  EXPECT_EQ(printed, want);

  eval.reset_eval();
  EXPECT_EQ(eval.params().pos, 0);
  EXPECT_EQ(eval.params().kv_offset, 0);
  EXPECT_EQ(eval.token_total(), 0);
  EXPECT_TRUE(std::all_of(eval.token_history().begin(), eval.token_history().end(), [](int v) { return v == 0; }));
  EXPECT_EQ(eval.statistics().n_decode_runs, t.n_decode_runs);
  EXPECT_EQ(eval.statistics().t_decode_us, t.t_decode_us);
  EXPECT_EQ(eval.draft().params().pos, 0);
  EXPECT_EQ(eval.draft().statistics().n_decode_runs, 0);

  // The next conversation starts from an empty cache on both models.
  std::vector<int> prompt = kSpeculativePrompt;
  ASSERT_EQ(eval.eval_model_prefill(prompt, &c.sampling), 0);
  EXPECT_EQ(prompt.front(), run.output.front());
  EXPECT_EQ(eval.params().pos, static_cast<int>(kSpeculativePrompt.size()));
  EXPECT_EQ(eval.draft().params().pos, static_cast<int>(kSpeculativePrompt.size()));
}

// The backend frees the context before it destroys the strategy: the draft goes first, and neither
// reads the context.
TEST_F(SpeculativeTest, DestroyedAfterItsContext) {
  const EvalModel target = write_model("speculative_release_target", small_config(4));
  const EvalModel draft = write_model("speculative_release_draft", scripted_draft(std::vector<int>(80, 7)));
  auto c = std::make_unique<Context>(target, &draft);
  auto eval = std::make_unique<qel::APUEvalSpeculative>();
  ASSERT_EQ(generate(*eval, *c, kSpeculativePrompt, 6).ret, 0);
  c.reset();
  nolktest::LogCapture log;
  eval.reset();
  std::vector<std::string> order;
  for (const nolktest::LogLine& l : log.lines())
    if (l.text == "kx debug ~APUEvalSpeculative()" || l.text == "~APUEval() success") order.push_back(l.text);
  EXPECT_EQ(order, (std::vector<std::string>{"kx debug ~APUEvalSpeculative()", "~APUEval() success",
                                             "~APUEval() success"}));
  EXPECT_EQ(npu_sim::live_handles(), 0);
}

TEST_F(SpeculativeTest, FailedTargetLoadSkipsTheDraft) {
  const EvalModel target = write_model("speculative_noload_target", small_config(4));
  const EvalModel draft = write_model("speculative_noload_draft", scripted_draft(std::vector<int>(80, 7)));
  Context c(target, &draft);
  c.ctx.setup.main_params.share_weights_bins[0] += ".missing";
  nolktest::LogCapture log;
  qel::APUEvalSpeculative eval;
  eval.init(&c.ctx, &c.ctx.setup.main_params);
  std::vector<int> tokens = {5};
  EXPECT_EQ(eval.eval_model_decode(tokens, &c.sampling), 1);  // nothing loaded yet
  EXPECT_TRUE(log.contains("evaluation before the model is loaded"));
  EXPECT_EQ(c.ctx.n_predicted, 0);
  EXPECT_EQ(eval.load_model("tiny"), 1);
  EXPECT_TRUE(log.contains("load_model: speculative load target model failed, ret = 1")) << log.dump();
  EXPECT_EQ(npu_sim::counters(draft.files.prompt_graphs[0]).loads, 0);
  EXPECT_EQ(npu_sim::counters(draft.files.decode_graphs[0]).loads, 0);
}

}  // namespace
