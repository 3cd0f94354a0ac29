// The sliding-window evaluation against the simulator. A window model written from the slide rule
// (keep the first chunk, the first sink + 1 appended rows and the newest rows; drop the rest) tells the
// reference which earlier tokens every token sees; the strategy's logits must match it bit for bit, so
// a row moved to the wrong place, a dropped row still visible or a wrong rotary position shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_3b_eval_factory.h"
#include "llm_backend/apu/apu_descramble.h"
#include "llm_backend/apu/apu_eval_sliding.h"
#include "llm_backend/apu/descramble_seed.h"
#include "npu_sim/sim_control.h"
#include "tests/llm_backend/apu_eval/fixture_params.h"
#include "tests/llm_backend/apu_eval_chunk/eval_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/npu_fixture/apu_reference.h"
#include "tests/support/npu_fixture/fixture_files.h"

namespace {

using npufixture::ApuReference;

npufixture::ApuModelConfig model_config(int max_cache_len, int token_piece) {
  npufixture::ApuModelConfig c;
  c.ML = max_cache_len;
  c.prompt_rows = token_piece;
  c.decode_rows = 1;
  return c;
}

qel::apu_eval_params eval_params(const npufixture::ApuModelConfig& c, const npufixture::ApuModelFiles& f,
                                 int max_rope_len) {
  qel::apu_eval_params p = apuevaltest::fixture_params(c, f);
  p.max_rope_len = max_rope_len;
  p.decode_piece = 1;
  return p;
}

// The cache by token index, in the graphs' column order.
class WindowModel {
 public:
  bool empty() const { return first_.empty() && appended_.empty(); }
  int offset() const { return static_cast<int>(appended_.size()); }
  std::vector<int> visible() const {
    std::vector<int> v = first_;
    v.insert(v.end(), appended_.begin(), appended_.end());
    return v;
  }
  void add_first(const std::vector<int>& idx) { first_ = idx; }
  // Appends after the window ends; returns the rows slid away.
  int append(const std::vector<int>& idx, int limit, int keep) {
    int shift = 0;
    const int at = offset();
    if (at + static_cast<int>(idx.size()) > limit && at > keep) {
      shift = at - keep;
      appended_.erase(appended_.begin() + kSink + 1, appended_.begin() + kSink + 1 + shift);
    }
    appended_.insert(appended_.end(), idx.begin(), idx.end());
    return shift;
  }

 private:
  static constexpr int kSink = 140;
  std::vector<int> first_, appended_;
};

// Runs a strategy and records, for the reference, every token with its position and what it saw.
class Driver {
 public:
  Driver(qel::APUEvalSliding* eval, int max_cache_len, int token_piece)
      : eval_(eval), tp_(token_piece), limit_(max_cache_len / 2 - 128), prompt_keep_(max_cache_len / 2 - 256) {}

  int prompt(const std::vector<int>& tokens) {
    if (model_.empty()) next_position_ = 0;
    const int keep = prompt_keep_;
    for (size_t done = 0; done < tokens.size(); done += tp_) {
      const std::vector<int> seen = model_.visible();
      std::vector<int> chunk;
      for (size_t j = done; j < tokens.size() && j < done + tp_; ++j) {
        ApuReference::Step s{tokens[j], next_position_++, seen};
        s.visible.insert(s.visible.end(), chunk.begin(), chunk.end());
        chunk.push_back(static_cast<int>(steps.size()));
        steps.push_back(s);
      }
      if (done == 0 && model_.empty())
        model_.add_first(chunk);
      else
        model_.append(chunk, limit_, keep);
    }
    decode_keep_ = limit_ - 4;
    std::vector<int> v = tokens;
    const int rc = eval_->eval_model_prefill(v, &params_);
    record(rc, v);
    return rc;
  }

  int decode() {
    const int index = static_cast<int>(steps.size());
    steps.push_back({last_token, next_position_++, model_.visible()});
    model_.append({index}, limit_, decode_keep_);
    std::vector<int> v = {last_token};
    const int rc = eval_->eval_model_decode(v, &params_);
    record(rc, v);
    return rc;
  }

  // The tokens of an overture image: the cache's first rows, at positions 0, 1, ...
  void overture(const std::vector<int>& prefix) {
    std::vector<int> idx;
    for (int token : prefix) {
      steps.push_back({token, next_position_++, idx});
      idx.push_back(static_cast<int>(steps.size()) - 1);
    }
    model_.add_first(idx);
  }

  int model_offset() const { return model_.offset(); }

  std::vector<ApuReference::Step> steps;
  std::vector<int> sampled_at;  // step whose logits row each evaluation sampled
  std::vector<std::vector<qel::half>> logits;
  std::vector<int> run_offsets;  // cache rows before the last graph run of each evaluation
  int last_token = 0;

 private:
  void record(int rc, const std::vector<int>& sampled) {
    if (rc != 0) return;
    sampled_at.push_back(static_cast<int>(steps.size()) - 1);
    logits.push_back(eval_->logits());
    run_offsets.push_back(evaltest::last_cache_offset_rows(eval_->params().hidden_dim));
    last_token = sampled.at(0);
  }

  qel::APUEvalSliding* eval_;
  qel::llm_params_record params_ = evaltest::greedy_params();
  WindowModel model_;
  int tp_, limit_, prompt_keep_, decode_keep_ = 0;
  int next_position_ = 0;
};

// Every sampled row equals the reference's row for the same token, position and visible tokens.
void expect_reference(const Driver& d, const npufixture::ApuModelFiles& files, const npufixture::ApuModelConfig& c) {
  const ApuReference ref(files, c);
  const std::vector<std::vector<int16_t>> rows = ref.logits(d.steps);
  for (size_t k = 0; k < d.sampled_at.size(); ++k) {
    const std::vector<qel::half> want = evaltest::half_row(rows[d.sampled_at[k]], c.output_scale);
    ASSERT_TRUE(evaltest::same_row(want, d.logits[k].data())) << "evaluation " << k << ", token " << d.sampled_at[k];
  }
}

std::vector<int> prompt_tokens(int n, int seed) {
  std::vector<int> t;
  for (int i = 0; i < n; ++i) t.push_back((i * 7 + seed * 13 + i / 5) % 61 + 3);
  return t;
}

class SlidingTest : public evaltest::EvalTest {
 protected:
  // Writes the model, makes a context and a loaded strategy.
  void start(int max_cache_len, int token_piece, int max_rope_len) {
    cfg_ = model_config(max_cache_len, token_piece);
    files_ = npufixture::write_apu_model(dir(), cfg_);
    ctx_ = evaltest::new_context(dir(), cfg_.V);
    params_ = eval_params(cfg_, files_, max_rope_len);
    eval_ = std::make_unique<qel::APUEvalSliding>();
    ASSERT_EQ(eval_->init(ctx_.get(), &params_), 0);
    nolktest::LogCapture log;
    ASSERT_EQ(eval_->load_model("tiny"), 0) << log.dump();
  }

  npufixture::ApuModelConfig cfg_;
  npufixture::ApuModelFiles files_;
  std::unique_ptr<qel::apu_llm_context_3b> ctx_;
  qel::apu_eval_params params_;
  std::unique_ptr<qel::APUEvalSliding> eval_;
};

TEST_F(SlidingTest, TheFactoryMakesTheSlidingStrategy) {
  std::unique_ptr<qel::APUBaseEval> made(qel::new_apu_eval(qel::APUEvalKind::Sliding));
  EXPECT_NE(dynamic_cast<qel::APUEvalSliding*>(made.get()), nullptr);
}

// A 10-chunk prompt plus 5 tokens: chunk 7 fills the window to the limit (896) without sliding, chunks
// 8, 9 and the remainder each slide by 128 rows, and later chunks see fewer cached rows than they
// would without the slides.
TEST_F(SlidingTest, APromptSlidesWhileItIsEvaluated) {
  start(2048, 128, 2048);
  Driver d(eval_.get(), 2048, 128);
  nolktest::LogCapture log;
  ASSERT_EQ(d.prompt(prompt_tokens(1285, 1)), 0) << log.dump();
  EXPECT_EQ(log.count("slide_cache_window drive 128"), 3) << log.dump();
  EXPECT_EQ(eval_->params().kv_offset / 16, 773);
  EXPECT_EQ(eval_->params().pos, 1285 - 3 * 128);
  EXPECT_EQ(d.model_offset(), 773);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(d.decode(), 0) << log.dump();
  EXPECT_EQ(eval_->params().kv_offset / 16, 779);
  EXPECT_EQ(eval_->sliding().window, 892);
  expect_reference(d, files_, cfg_);
}

// The limits of a 2048-row cache: a second prompt whose chunk would take the view from 850 to 978 rows
// slides by 82 and ends at 896; decoding then appends at 895 without sliding and at 896 slides by 4 to
// 893, every 4 tokens, and goes on past the cache length until the rotary table ends.
TEST_F(SlidingTest, TheWindowSlidesAtItsLimitsAndDecodesPastTheCacheLength) {
  const int rope_rows = 2112;
  start(2048, 128, rope_rows);
  Driver d(eval_.get(), 2048, 128);
  nolktest::LogCapture log;
  ASSERT_EQ(d.prompt(prompt_tokens(850, 2)), 0) << log.dump();
  for (int i = 0; i < 128; ++i) ASSERT_EQ(d.decode(), 0);
  EXPECT_EQ(log.count("slide_cache_window drive"), 0);
  EXPECT_EQ(eval_->params().kv_offset / 16, 850);

  ASSERT_EQ(d.prompt(prompt_tokens(128, 3)), 0) << log.dump();
  EXPECT_EQ(d.run_offsets.back(), 850);
  EXPECT_EQ(log.count("slide_cache_window drive 82"), 1);
  EXPECT_EQ(eval_->params().kv_offset / 16, 896);
  EXPECT_EQ(eval_->params().pos, 128 + 896);

  const size_t first_decode = d.run_offsets.size();
  int position = 850 + 128 + 128;
  while (position < rope_rows) {
    ASSERT_EQ(d.decode(), 0) << "position " << position << log.dump();
    ++position;
  }
  EXPECT_GT(position, 2048);
  for (size_t k = first_decode; k < d.run_offsets.size(); ++k)
    ASSERT_EQ(d.run_offsets[k], 893 + static_cast<int>(k - first_decode + 3) % 4) << "decode " << k - first_decode;

  // The rotary table ends: the step fails instead of reading past it, and changes nothing.
  const qel::apu_eval_params before = eval_->params();
  std::vector<int> v = {d.last_token};
  const qel::llm_params_record greedy = evaltest::greedy_params();
  EXPECT_EQ(eval_->eval_model_decode(v, &greedy), 4);
  EXPECT_TRUE(log.contains("inner_eval_model_decode: positions up to 2113 exceed the rotary table of 2112 rows"));
  EXPECT_EQ(eval_->params().kv_offset, before.kv_offset);
  EXPECT_EQ(eval_->params().pos, before.pos);
  expect_reference(d, files_, cfg_);
}

// The strategy keeps no prompt cache; a reset empties the positions but keeps the statistics, and the
// next prompt starts a fresh sequence at position 0.
TEST_F(SlidingTest, ResetKeepsStatisticsAndThePromptCacheStaysEmpty) {
  start(1024, 16, 1024);
  EXPECT_TRUE(eval_->sliding().enabled);
  EXPECT_EQ(eval_->sliding().sink, 140);
  EXPECT_FALSE(eval_->has_saved_prompt());
  EXPECT_EQ(eval_->findMatchingTokenCount(prompt_tokens(40, 1)), 0);
  std::vector<int> tokens = prompt_tokens(40, 1);
  const qel::llm_params_record greedy = evaltest::greedy_params();
  EXPECT_EQ(eval_->eval_model_prefill_reused(tokens, &greedy, 32), 0);
  EXPECT_EQ(tokens.size(), 40u);  // untouched

  Driver d(eval_.get(), 1024, 16);
  ASSERT_EQ(d.prompt(prompt_tokens(37, 4)), 0);
  ASSERT_EQ(d.decode(), 0);
  eval_->reset_eval();
  EXPECT_EQ(eval_->params().pos, 0);
  EXPECT_EQ(eval_->params().kv_offset, 0);
  eval_->export_statistics();
  EXPECT_EQ(ctx_->n_prompt_tokens, 37);
  EXPECT_EQ(ctx_->n_eval, 1);
  EXPECT_GT(ctx_->t_prompt_eval_us, 0);

  Driver fresh(eval_.get(), 1024, 16);
  ASSERT_EQ(fresh.prompt(prompt_tokens(21, 5)), 0);
  ASSERT_EQ(fresh.decode(), 0);
  expect_reference(fresh, files_, cfg_);
}

// A four-chunk prompt whose third chunk fails: without a slide before the failure, the next prompt
// continues the conversation as if it had not been given; after a slide (the rows moved cannot be put
// back) the next prompt starts a fresh conversation.
TEST_F(SlidingTest, APromptFailingMidwayLeavesAKnownCache) {
  start(1024, 16, 1024);
  const qel::llm_params_record greedy = evaltest::greedy_params();
  for (int first_prompt : {37, 370}) {
    SCOPED_TRACE("first prompt of " + std::to_string(first_prompt));
    eval_->reset_eval();
    Driver d(eval_.get(), 1024, 16);
    nolktest::LogCapture log;
    ASSERT_EQ(d.prompt(prompt_tokens(first_prompt, 1)), 0);
    ASSERT_EQ(d.decode(), 0);
    npu_sim::fail_next("exec", 1, 7, 2);
    std::vector<int> v = prompt_tokens(64, 2);
    ASSERT_EQ(eval_->eval_model_prefill(v, &greedy), 4);
    const bool slid = log.contains("slide_cache_window drive");
    EXPECT_EQ(slid, first_prompt == 370);
    Driver fresh(eval_.get(), 1024, 16);
    Driver& next = slid ? fresh : d;
    ASSERT_EQ(next.prompt(prompt_tokens(21, 3)), 0) << log.dump();
    ASSERT_EQ(next.decode(), 0);
    expect_reference(next, files_, cfg_);
  }
}

// A decode graph stored scrambled ("encoder" in its path) is read, descrambled and loaded from memory.
TEST_F(SlidingTest, AnEncoderDecodeGraphIsDescrambled) {
  cfg_ = model_config(1024, 16);
  files_ = npufixture::write_apu_model(dir(), cfg_);
  std::string bytes = npufixture::read_file(files_.decode_graphs[0]);
  qel::descrambleModelGraph(&bytes[0], bytes.size(), qel::kDescrambleSeed);
  const std::string scrambled = dir() + "/decode_encoder_0.dla";
  npufixture::write_file(scrambled, bytes);
  ctx_ = evaltest::new_context(dir(), cfg_.V);
  params_ = eval_params(cfg_, files_, 1024);
  params_.decode_models[0] = scrambled;
  qel::APUEvalSliding eval;
  eval.init(ctx_.get(), &params_);
  nolktest::LogCapture log;
  ASSERT_EQ(eval.load_model("tiny"), 0) << log.dump();
  EXPECT_EQ(npu_sim::counters("<buffer>").loads, 1);
  EXPECT_EQ(npu_sim::counters(scrambled).loads, 0);
  Driver d(&eval, 1024, 16);
  ASSERT_EQ(d.prompt(prompt_tokens(5, 6)), 0);
  ASSERT_EQ(d.decode(), 0) << log.dump();
  expect_reference(d, files_, cfg_);
}

// With an overture the first chunk goes after the window ends like every later one and moves the view
// once; positions continue after the overture's tokens, whose rows every token sees.
TEST_F(SlidingTest, AnOverturePrefixIsCachedBeforeThePrompt) {
  cfg_ = model_config(1024, 16);
  files_ = npufixture::write_apu_model(dir(), cfg_);
  const std::vector<int> prefix = {5, 9, 14, 2, 33, 41, 7};
  const std::string overture = dir() + "/overture.bin";
  npufixture::write_file(overture, npufixture::overture_file_bytes(ApuReference(files_, cfg_), cfg_, prefix));
  ctx_ = evaltest::new_context(dir(), cfg_.V);
  ctx_->setup.config.overture = true;
  params_ = eval_params(cfg_, files_, 1024);
  params_.overture_bin = overture;
  params_.overture_token_num = static_cast<int>(prefix.size());
  qel::APUEvalSliding eval;
  eval.init(ctx_.get(), &params_);
  nolktest::LogCapture log;
  ASSERT_EQ(eval.load_model("tiny"), 0) << log.dump();
  Driver d(&eval, 1024, 16);
  d.overture(prefix);
  ASSERT_EQ(d.prompt(prompt_tokens(35, 7)), 0) << log.dump();
  EXPECT_EQ(eval.params().pos, 7 + 35);
  EXPECT_EQ(eval.params().kv_offset / 16, 35);
  ASSERT_EQ(d.decode(), 0);
  ASSERT_EQ(d.decode(), 0);
  expect_reference(d, files_, cfg_);
}

// A cache whose half leaves no room between the sink and the kept rows cannot slide: loading refuses
// it instead of moving rows by a negative count, and the strategy then refuses to evaluate.
TEST_F(SlidingTest, LoadingRefusesACacheTooShortForTheWindow) {
  cfg_ = model_config(512, 16);
  files_ = npufixture::write_apu_model(dir(), cfg_);
  ctx_ = evaltest::new_context(dir(), cfg_.V);
  params_ = eval_params(cfg_, files_, 512);
  qel::APUEvalSliding eval;
  eval.init(ctx_.get(), &params_);
  nolktest::LogCapture log;
  EXPECT_EQ(eval.load_model("tiny"), 1);
  EXPECT_TRUE(log.contains("inner_load_model: max_cache_len 512 leaves no room for the sliding window"));
  EXPECT_TRUE(log.contains("load_model: inner_load_model failed, ret = 1"));
  EXPECT_EQ(npu_sim::live_handles(), 0);

  const qel::llm_params_record params = evaltest::greedy_params();
  std::vector<int> tokens = {3, 4};
  EXPECT_EQ(eval.eval_model_prefill(tokens, &params), 1);
  tokens = {3};
  EXPECT_EQ(eval.eval_model_decode(tokens, &params), 1);
  EXPECT_EQ(log.count("evaluation before the model is loaded"), 2);
}

// A load that fails after its buffers exist (a graph file is missing) leaves nothing behind that the
// evaluation steps could mistake for a loaded model.
TEST_F(SlidingTest, AFailedLoadLeavesTheStrategyUnloaded) {
  cfg_ = model_config(2048, 16);
  files_ = npufixture::write_apu_model(dir(), cfg_);
  std::filesystem::remove(files_.decode_graphs[0]);
  ctx_ = evaltest::new_context(dir(), cfg_.V);
  params_ = eval_params(cfg_, files_, 2048);
  qel::APUEvalSliding eval;
  eval.init(ctx_.get(), &params_);
  nolktest::LogCapture log;
  EXPECT_EQ(eval.load_model("tiny"), 1);
  EXPECT_EQ(npu_sim::live_handles(), 0);
  const qel::llm_params_record params = evaltest::greedy_params();
  std::vector<int> tokens = {3, 4};
  EXPECT_EQ(eval.eval_model_prefill(tokens, &params), 1);
  EXPECT_EQ(log.count("evaluation before the model is loaded"), 1);
}

}  // namespace
