// The plain strategy's prompt cache, cache trimming, statistics, reset and graph-path swap.
#include <gtest/gtest.h>

#include <cstring>

#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using apuevaltest::EvalModel;
using apuevaltest::EvalTest;

// Re-exports the protected caches and position record of APUEval, so the tests below can set pos
// and kv_offset and write cache bytes directly.
struct CacheProbeEval : qel::APUEval {
  using APUEval::k_caches_;
  using APUEval::params_;
  using APUEval::v_caches_;
};

// Owns one evaluator over a fresh context for the model. The constructor initialises it and loads
// its graphs, and a failed load is recorded as a test failure rather than stopping the session.
struct CacheSession {
  std::unique_ptr<qel::apu_llm_context_3b> ctx;
  std::unique_ptr<CacheProbeEval> eval;
  qel::llm_params_record params = apuevaltest::greedy_params();

  explicit CacheSession(const EvalModel& m) : ctx(apuevaltest::new_context(m)), eval(new CacheProbeEval) {
    eval->init(ctx.get(), &m.params);
    EXPECT_EQ(eval->load_model("variant"), 0);
  }
  // The evaluator was handed ctx.get() at init, so it is destroyed before free_context releases
  // that context.
  ~CacheSession() {
    eval.reset();
    apuevaltest::free_context(&ctx);
  }
};

// a is taken by value, so the caller's vector stays unchanged and the joined copy is returned.
std::vector<int> concatTokens(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A model whose numbers allow the positions of the examples (no graph runs).
EvalModel wide_model(const std::string& name) {
  // With token_piece 128, the matches below are counted in whole 128-token pieces, and lengths of
  // 512 leave room for positions up to 300.
  EvalModel m = apuevaltest::write_model(name, apuevaltest::small_config(2, 1));
  m.params.max_cache_len = 512;
  m.params.max_rope_len = 512;
  m.params.mask_len = 513 * 2;
  m.params.token_piece = 128;
  return m;
}

// Before any save, the count is 0 with a logged failure. 300 saved tokens hold two whole pieces,
// so a 260-token match gives 256 (260 rounded down to a multiple of 128), the identical list also
// gives 256, and a 100-token prefix or an empty list gives 0.
TEST_F(EvalTest, MatchingTokenCountCoversWholeChunks) {
  CacheSession s(wide_model("matching"));
  std::vector<int> saved = apuevaltest::some_tokens(300, 1);
  nolktest::LogCapture log;
  EXPECT_EQ(s.eval->findMatchingTokenCount(saved), 0);
  EXPECT_TRUE(log.contains("findMatchingTokenCount failed"));
  s.eval->savePromptTokens(saved, 300);
  ASSERT_TRUE(s.eval->has_saved_prompt());

  std::vector<int> first260 = saved;
  // Adding one modulo 64 changes every token from index 260 on, while keeping each value below 64.
  for (size_t i = 260; i < first260.size(); ++i) first260[i] = (first260[i] + 1) % 64;
  struct Case {
    const char* name;
    std::vector<int> tokens;
    int expected;
  } cases[] = {
      {"first 260 match", first260, 256},
      {"identical", saved, 256},
      {"a 100-token prefix", std::vector<int>(saved.begin(), saved.begin() + 100), 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(s.eval->findMatchingTokenCount(c.tokens), c.expected) << c.name;
  EXPECT_TRUE(log.contains("Reusing KV cache 256 tokens"));

  log.clear();
  // A second save while one is held is only logged; the lookup after it still sees the first save.
  s.eval->savePromptTokens(first260, 300);
  EXPECT_TRUE(log.contains("savePromptTokens has saved"));
  EXPECT_EQ(s.eval->findMatchingTokenCount(saved), 256);  // still the first save
  s.eval->clear_saved_prompt();
  EXPECT_FALSE(s.eval->has_saved_prompt());
  EXPECT_EQ(s.eval->findMatchingTokenCount(saved), 0);
  // After clearing, a save of 130 tokens holds one whole piece, so the match is 128.
  s.eval->savePromptTokens(first260, 130);
  EXPECT_TRUE(s.eval->has_saved_prompt());
  EXPECT_EQ(s.eval->findMatchingTokenCount(saved), 128);
}

TEST_F(EvalTest, AFailedSaveLeavesNoPromptSaved) {
  CacheSession s(wide_model("failed_save"));
  const std::vector<int> saved = apuevaltest::some_tokens(130, 2);
  // The simulator's next allocation fails once. The save must then hold nothing, and a retry with
  // the same tokens succeeds.
  npu_sim::fail_next("alloc", 1, -1);
  nolktest::LogCapture log;
  s.eval->savePromptTokens(saved, 130);
  EXPECT_TRUE(log.contains("savePromptTokens dma error"));
  EXPECT_FALSE(s.eval->has_saved_prompt());
  EXPECT_EQ(s.eval->findMatchingTokenCount(saved), 0);
  s.eval->savePromptTokens(saved, 130);
  EXPECT_TRUE(s.eval->has_saved_prompt());
  EXPECT_EQ(s.eval->findMatchingTokenCount(saved), 128);
}

// This runs both without and with overture tokens ahead of the prompt. A second prompt differing
// at index 18 reuses 16 saved positions, so prefill_reused runs the prompt graph exactly once. Its
// logits and six greedy tokens must match the reference over overture plus prompt.
TEST_F(EvalTest, ReusedPromptRunsOnlyTheNewChunks) {
  for (bool with_overture : {false, true}) {
    SCOPED_TRACE(with_overture ? "overture" : "no overture");
    npu_sim::reset();
    const EvalModel m = apuevaltest::write_model(with_overture ? "reuse_ov" : "reuse", apuevaltest::small_config(1, 2),
                                                 with_overture ? std::vector<int>{2, 3} : std::vector<int>{});
    const npufixture::ApuReference ref(m.files, m.cfg);
    CacheSession s(m);
    const std::vector<int> first = apuevaltest::some_tokens(24, 5);
    std::vector<int> tokens = first;
    ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
    s.eval->savePromptTokens(first, 24);
    ASSERT_TRUE(s.eval->has_saved_prompt());
    // The decode after the save moves the live cache past the saved prompt, so reuse must come
    // from the saved copy.
    ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);  // the live cache moves on

    std::vector<int> second = first;
    second[18] = (second[18] + 7) % 64;
    const int reused = s.eval->findMatchingTokenCount(second);
    ASSERT_EQ(reused, 16);
    // reset_eval clears the live state, yet the saved prompt still serves the reused prefill
    // below.
    s.eval->reset_eval();
    const int runs = npu_sim::counters(m.params.prompt_models[0]).executions;
    tokens = second;
    ASSERT_EQ(s.eval->eval_model_prefill_reused(tokens, &s.params, reused), 0);
    EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).executions, runs + 1);
    const std::vector<int> sequence = concatTokens(m.overture, second);
    EXPECT_EQ(apuevaltest::logits_bits(*s.eval, m.cfg.V), apuevaltest::reference_logits(ref, m.cfg, sequence));
    // Prefill leaves the first sampled token in tokens, so with five decodes the answer holds the
    // six tokens compared with reference_greedy.
    std::vector<int> answer = tokens;
    for (int step = 0; step < 5; ++step) {
      ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
      answer.push_back(tokens.at(0));
    }
    EXPECT_EQ(answer, apuevaltest::reference_greedy(ref, m.cfg, sequence, 6));
    EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
  }
}

// The reuse count of 16 passed in is honoured only as far as the saved prompt really matches. The
// 20-token prompt takes three runs when nothing or an unrelated prompt is saved, and two when 12
// leading tokens are shared. The logits always equal those of a full evaluation.
TEST_F(EvalTest, ReuseOfWhatWasNotSavedRunsEveryChunk) {
  const EvalModel m = apuevaltest::write_model("reuse_unsaved", apuevaltest::small_config(2, 1));
  const npufixture::ApuReference ref(m.files, m.cfg);
  const std::vector<int> prompt = apuevaltest::some_tokens(20, 3);
  struct Case {
    const char* name;
    std::vector<int> saved;  // empty: nothing saved
    int expected_runs;
  } cases[] = {
      {"nothing saved", {}, 3},
      {"a different prompt saved", apuevaltest::some_tokens(20, 4), 3},
      {"one chunk in common", concatTokens(std::vector<int>(prompt.begin(), prompt.begin() + 12), {1, 2, 3}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    npu_sim::reset();
    CacheSession s(m);
    std::vector<int> tokens = c.saved;
    // The saved tokens are prefilled first so that the cache being saved holds them; reset_eval
    // then drops the live state before the reused prefill.
    if (!c.saved.empty()) {
      ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
      s.eval->savePromptTokens(c.saved, static_cast<int>(c.saved.size()));
      s.eval->reset_eval();
    }
    const int before = npu_sim::counters(m.params.prompt_models[0]).executions;
    tokens = prompt;
    ASSERT_EQ(s.eval->eval_model_prefill_reused(tokens, &s.params, 16), 0);
    EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).executions - before, c.expected_runs);
    EXPECT_EQ(apuevaltest::logits_bits(*s.eval, m.cfg.V), apuevaltest::reference_logits(ref, m.cfg, prompt));
  }
}

// Fills every cache with 0xAB and reports which rows of head `h` are zero afterwards.
void fill_caches(CacheProbeEval& e) {
  // 0xAB is non-zero, so any all-zero row found afterwards was cleared by the call under test.
  for (const qel::EvalBufferList* list : {&e.k_caches_, &e.v_caches_})
    for (const qel::EvalBuffer& b : *list) std::memset(b->data(), 0xAB, b->length());
}
// Splits the buffer into rows of sizes().row bytes and returns the index of each all-zero row.
// Indices count across the whole buffer, which is why the expectations below write them as a
// multiple of ML plus an offset.
std::vector<int> zero_rows(const CacheProbeEval& e, const qel::EvalBuffer& b) {
  std::vector<int> rows;
  const int row = e.sizes().row;
  const auto* p = static_cast<const uint8_t*>(b->data());
  for (int r = 0; r * row < static_cast<int>(b->length()); ++r) {
    bool zero = true;
    for (int i = 0; i < row; ++i) zero = zero && p[r * row + i] == 0;
    if (zero) rows.push_back(r);
  }
  return rows;
}

TEST_F(EvalTest, TrimmingTheLiveCache) {
  CacheSession s(wide_model("trimming"));
  CacheProbeEval& e = *s.eval;
  const int row = e.sizes().row, ML = 512;
  // 260 positions after a 128-token first chunk: the windows have moved 132 rows.
  e.params_.pos = 260;
  e.params_.kv_offset = 132 * row;
  fill_caches(e);
  int keep = 200;
  // Keeping 200 positions sets pos to 200 and moves the offset back 60 rows to 72. It zeroes the
  // 60 dropped rows, 72 to 131, in the second and third ML-row segments of every K and V buffer.
  EXPECT_EQ(e.reuse_kv_cache(nullptr, &keep), 0);
  EXPECT_EQ(e.params().pos, 200);
  EXPECT_EQ(e.params().kv_offset, 72 * row);
  std::vector<int> expected;
  for (int h = 0; h < 2; ++h)
    for (int r = 0; r < 60; ++r) expected.push_back((h + 1) * ML + 72 + r);
  for (const qel::EvalBufferList* list : {&e.k_caches_, &e.v_caches_})
    for (const qel::EvalBuffer& b : *list) EXPECT_EQ(zero_rows(e, b), expected);

  // Taking back 3 positions zeroes the 3 rows before each window end; a negative count moves forward.
  fill_caches(e);
  // Rolling back 3 gives pos 197 and offset 69, and zeroes rows 69 to 71 in those two segments.
  e.rollback_kv_cache(3);
  EXPECT_EQ(e.params().pos, 197);
  EXPECT_EQ(e.params().kv_offset, 69 * row);
  EXPECT_EQ(zero_rows(e, e.v_caches_[1]), (std::vector<int>{ML + 69, ML + 70, ML + 71, 2 * ML + 69, 2 * ML + 70,
                                                            2 * ML + 71}));
  fill_caches(e);
  // A rollback of -1 adds a position (pos 198, offset 70) and zeroes nothing.
  e.rollback_kv_cache(-1);
  EXPECT_EQ(e.params().pos, 198);
  EXPECT_EQ(e.params().kv_offset, 70 * row);
  EXPECT_TRUE(zero_rows(e, e.k_caches_[0]).empty());
  // A rollback larger than the current position stops at 0 for both pos and offset.
  e.rollback_kv_cache(500);
  EXPECT_EQ(e.params().pos, 0);
  EXPECT_EQ(e.params().kv_offset, 0);

  nolktest::LogCapture log;
  e.params_.pos = 5;
  e.params_.kv_offset = 5 * row;
  fill_caches(e);
  keep = 0;
  // Keeping 0 of 5 positions is logged as not enough cache. It resets pos and offset to 0 and
  // zeroes all 3*ML rows of the buffer.
  EXPECT_EQ(e.reuse_kv_cache(nullptr, &keep), 0);
  EXPECT_TRUE(log.contains("No enough cache to reuse, cache num 5, reuse num 0"));
  EXPECT_EQ(e.params().pos, 0);
  EXPECT_EQ(e.params().kv_offset, 0);
  EXPECT_EQ(zero_rows(e, e.k_caches_[1]).size(), static_cast<size_t>(3 * ML));
}

// After a 10-token prefill and three decodes, rolling back 2 and decoding token 33 must give the
// reference logits over the 12-token sequence that ends in 33.
TEST_F(EvalTest, DecodingAfterARollback) {
  const EvalModel m = apuevaltest::write_model("rollback_decode", apuevaltest::small_config(1, 1));
  const npufixture::ApuReference ref(m.files, m.cfg);
  CacheSession s(m);
  std::vector<int> sequence = apuevaltest::some_tokens(10, 6);
  std::vector<int> tokens = sequence;
  ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
  for (int step = 0; step < 3; ++step) {
    // Each decode evaluates the token the previous step left in tokens, so that token joins the
    // reference sequence before the call.
    sequence.push_back(tokens.at(0));
    ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
  }
  // Take back the last two positions and evaluate another token in their place.
  s.eval->rollback_kv_cache(2);
  sequence.resize(sequence.size() - 2);
  tokens = {33};
  sequence.push_back(33);
  ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
  EXPECT_EQ(apuevaltest::logits_bits(*s.eval, m.cfg.V), apuevaltest::reference_logits(ref, m.cfg, sequence));
  EXPECT_TRUE(npu_sim::errors().empty()) << npu_sim::errors().front();
}

// A prefill of 11 tokens and four decodes count 11 prompt tokens, 4 evals and 5 samples (one from
// the prefill, one per decode), with nothing generated. reset_eval zeroes every counter and time,
// the position and a 48-entry token history, and the next prefill starts a fresh sequence.
TEST_F(EvalTest, StatisticsAndReset) {
  const EvalModel m = apuevaltest::write_model("statistics", apuevaltest::small_config(2, 1));
  const npufixture::ApuReference ref(m.files, m.cfg);
  CacheSession s(m);
  const std::vector<int> prompt = apuevaltest::some_tokens(11, 8);
  std::vector<int> tokens = prompt;
  ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
  for (int step = 0; step < 4; ++step) ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
  EXPECT_EQ(s.eval->export_statistics(), 0);
  const qel::apu_llm_context_3b& c = *s.ctx;
  EXPECT_EQ(c.n_prompt_tokens, 11);
  EXPECT_EQ(c.n_eval, 4);
  EXPECT_EQ(c.n_generated, 0);
  EXPECT_GT(c.t_prompt_eval_us, 0);
  EXPECT_GT(c.t_model_eval_us, 0);
  EXPECT_GE(c.t_eval_us, c.t_model_eval_us);
  EXPECT_EQ(c.n_sample, 5);

  s.eval->reset_eval();
  EXPECT_EQ(s.eval->export_statistics(), 0);
  EXPECT_EQ(c.n_prompt_tokens + c.n_eval + c.n_generated, 0);
  EXPECT_EQ(c.t_prompt_eval_us + c.t_model_eval_us + c.t_eval_us, 0);
  EXPECT_EQ(s.eval->token_history(), std::vector<int>(48, 0));
  EXPECT_EQ(s.eval->token_total(), 0);
  EXPECT_EQ(s.eval->params().pos, 0);
  EXPECT_EQ(s.eval->params().kv_offset, 0);
  // The next prompt starts a fresh sequence.
  tokens = prompt;
  ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
  EXPECT_EQ(apuevaltest::logits_bits(*s.eval, m.cfg.V), apuevaltest::reference_logits(ref, m.cfg, prompt));
}

TEST_F(EvalTest, NewGraphPathsReloadOnlyTheirGraphs) {
  const EvalModel m = apuevaltest::write_model("paths", apuevaltest::small_config(2, 1));
  const npufixture::ApuReference ref(m.files, m.cfg);
  CacheSession s(m);
  // Empty paths leave every path, and both loaded graphs, as they are.
  s.eval->set_model_paths("", "", "", "");
  EXPECT_EQ(npu_sim::live_handles(), 2);
  EXPECT_EQ(s.eval->params().decode_models[0], m.params.decode_models[0]);

  // The same decode graph under a new name: only it is freed, and the next decode loads it.
  const std::string copy = m.dir + "/decode_copy.dla";
  npufixture::write_file(copy, npufixture::read_file(m.params.decode_models[0]));
  // A new decode path frees only the decode graph; the copy is loaded once, by the next decode.
  s.eval->set_model_paths("", "", copy, "");
  EXPECT_EQ(s.eval->params().decode_models[0], copy);
  EXPECT_EQ(s.eval->graph(qel::kDecodeGraph0), nullptr);
  EXPECT_NE(s.eval->graph(qel::kPromptGraph0), nullptr);
  EXPECT_EQ(npu_sim::counters(m.params.decode_models[0]).deinits, 1);
  EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).deinits, 0);
  const std::vector<int> prompt = apuevaltest::some_tokens(6, 2);
  std::vector<int> tokens = prompt;
  ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
  std::vector<int> answer = tokens;
  ASSERT_EQ(s.eval->eval_model_decode(tokens, &s.params), 0);
  answer.push_back(tokens.at(0));
  EXPECT_EQ(npu_sim::counters(copy).loads, 1);
  EXPECT_EQ(answer, apuevaltest::reference_greedy(ref, m.cfg, prompt, 2));

  // A prompt graph freed the same way is loaded again by the next prefill, and load_model_graph
  // replaces what is loaded.
  s.eval->set_model_paths(m.params.prompt_models[0], "", "", "");
  EXPECT_EQ(s.eval->graph(qel::kPromptGraph0), nullptr);
  s.eval->reset_eval();
  tokens = prompt;
  ASSERT_EQ(s.eval->eval_model_prefill(tokens, &s.params), 0);
  EXPECT_EQ(npu_sim::counters(m.params.prompt_models[0]).loads, 2);
  // Reloading while both graphs are loaded still leaves two live handles, so the load replaces
  // rather than adds.
  ASSERT_EQ(s.eval->load_model_graph(m.dir.c_str(), "variant"), 0);
  EXPECT_EQ(npu_sim::live_handles(), 2);
}

}  // namespace
