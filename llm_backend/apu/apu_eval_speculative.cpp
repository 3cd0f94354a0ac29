/*
 * A speculative decode step has four stages. The draft model proposes tokens by feeding each of
 * its samples back as its next input. The target evaluates the fed token and all proposals in one
 * decode run. verify_proposals samples the target's rows in order and stops at the first mismatch
 * or at a confirmed end-of-sequence. Both models then keep only the cache rows of the confirmed
 * prefix. Set-up, loading, prefill and reset each act on the target and the draft together, and
 * the statistics add the two models' timings.
 */
#include "llm_backend/apu/apu_eval_speculative.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/sampler.h"
#include "llm_backend/common/timing.h"
#include "qel_base.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace qel {
namespace {

// Draft runs per step: proposals past the third repeat the third.
constexpr int kDraftRuns = 3;

// Gives an empty string when there is no tokenizer; the text is used only in debug log lines.
std::string token_text(void* tokenizer, int id) {
  std::string text;
  if (tokenizer != nullptr) token_to_str(tokenizer, id, text);
  return text;
}

}  // namespace

// Example: proposals {5, 7, 9} with samples 5, 7, 4 give tokens {5, 7, 4} and matched 2, and row 3
// is never sampled. With samples 5, 7, 9, 11 the tokens are {5, 7, 9, 11} and matched is 3. An
// empty proposal list gives the single token sample(0).
SpeculativeVerdict verify_proposals(const std::vector<int>& proposals, int eos,
                                    const std::function<int(int row)>& sample) {
  SpeculativeVerdict v;
  const int K = static_cast<int>(proposals.size());
  for (int i = 0; i < K; ++i) {
    const int s = sample(i);
    v.tokens.push_back(s);
    if (s != proposals[i]) {
      v.matched = i;
      return v;  // s is the correction
    }
    v.matched = i + 1;
    // End-of-sequence is tested only after a match. An eos sample that differs from its proposal
    // ends the step as an ordinary correction, with eos left false.
    if (s == eos) {
      QEL_LOGD("kx debug eos");
      v.eos = true;
      return v;
    }
  }
  v.tokens.push_back(sample(K));  // every proposal confirmed: the token after the last
  return v;
}

APUEvalSpeculative::APUEvalSpeculative() : draft_(std::make_unique<APUEval>()) {}

APUEvalSpeculative::~APUEvalSpeculative() {
  QEL_LOGD("kx debug ~APUEvalSpeculative()");
}

int APUEvalSpeculative::init(apu_llm_context_3b* context, const apu_eval_params* params) {
  APUEval::init(context, params);
  // One logits row of vocab_rows() values for each of the decode_piece inputs of a target decode
  // run.
  logits_.resize(static_cast<size_t>(params_.decode_piece) * vocab_rows());
  // One input row holds the fed token, so the remaining rows carry proposals; decode_piece 4 gives
  // 3 proposals.
  draft_len_ = params_.decode_piece - 1;
  QEL_LOGD("speculative draft len %d", draft_len_);
  draft_->init(context, &context->setup.draft_params);
  return 0;
}

int APUEvalSpeculative::load_model(const char* path) {
  const int ret = inner_load_model(path);
  if (ret != 0) {
    QEL_LOGE("%s: speculative load target model failed, ret = %d", "load_model", ret);
    return ret;
  }
  // The draft's return value is not checked, so a target that loaded makes the whole load succeed.
  draft_->load_model(path);
  return 0;
}

// As at load, a draft that cannot load leaves the target running alone.
int APUEvalSpeculative::reload_graphs() {
  const int ret = APUEval::reload_graphs();
  // The draft's result does not change the value returned; only the target's does.
  if (ret == 0) draft_->reload_graphs();
  return ret;
}

int APUEvalSpeculative::eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) {
  // The draft samples into its own copy, so its prefill cannot overwrite the tokens the target
  // fills. Its return value is ignored; only the target's prefill decides the result.
  std::vector<int> draft_tokens = tokens;
  draft_->eval_model_prefill(draft_tokens, params);
  const int ret = inner_eval_model_prefill(tokens, params, 0);
  if (ret != 0) {
    QEL_LOGE("%s: speculative eval model prefill failed, ret = %d", "eval_model_prefill", ret);
    return ret;
  }
  // The token texts are looked up only when debug logging is on.
  if (log_enabled(ANDROID_LOG_DEBUG)) {
    const int draft_first = draft_tokens.empty() ? 0 : draft_tokens[0];
    QEL_LOGD("kx debug prefill draft %d %s", draft_first, token_text(ctx_->tokenizer, draft_first).c_str());
    QEL_LOGD("kx debug prefill base %d %s", tokens[0], token_text(ctx_->tokenizer, tokens[0]).c_str());
  }
  return 0;
}

int APUEvalSpeculative::eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) {
  if (!loaded()) return 1;  // before init and load_model there is no context to count into
  ctx_->n_predicted += 3;
  if (tokens.empty()) {
    QEL_LOGE("%s: no token to decode", "eval_model_decode");
    return 4;
  }
  const int K = draft_len_;
  const int t = tokens.back();
  std::vector<int> current = {t};
  std::vector<int> proposals(std::max(K, 0));
  // Only the first kDraftRuns proposals come from draft runs. With K = 5 the proposals are p0, p1,
  // p2, p2, p2.
  for (int i = 0; i < K; ++i) {
    // A failed draft run leaves `current` as it was.
    if (i < kDraftRuns) draft_->eval_model_decode(current, params);
    proposals[i] = current[0];
  }

  const uint32_t start = timing_clock_us();
  // The fed token followed by the K proposals gives decode_piece inputs, one per row of the
  // target's decode run.
  std::vector<int> input = {t};
  input.insert(input.end(), proposals.begin(), proposals.end());
  const int ret = inner_eval_model_decode(input);
  if (ret != 0) {
    QEL_LOGE("%s: inner_eval_model_decode failed, ret = %d", "eval_model_decode", ret);
    return ret;
  }

  const uint32_t sample_start = timing_clock_us();
  // A null params record samples with a default-constructed record.
  const llm_params_record defaults;
  const llm_params_record& r = params != nullptr ? *params : defaults;
  const int V = vocab_rows();
  const int width = sample_row_width(V, ctx_->tokenizer != nullptr ? vocab_size(ctx_->tokenizer) : V);
  // The repeat-penalty window covers no more tokens than have been seen and no more than the
  // history holds.
  const int window = std::min(n_total_tokens_, static_cast<int32_t>(history_.size()));
  // Rows are sampled in order on this thread with the context's one generator.
  const SpeculativeVerdict verdict = verify_proposals(proposals, llm_token_eos(), [&](int row) {
    // Row `row` of the target's logits starts row * V values into logits_.
    return llm_sample_top_k_top_p_internal_v2<half>(width, logits_.data() + static_cast<size_t>(row) * V,
                                                    history_, window, r.top_k, static_cast<double>(r.top_p),
                                                    static_cast<double>(r.temperature),
                                                    static_cast<double>(r.repeat_penalty), ctx_->rng);
  });
  const uint32_t sample_end = timing_clock_us();
  const int matched = verdict.matched;
  // n_accepted counts only confirmed proposals; the correction or the token after the last
  // proposal is not counted.
  ctx_->n_accepted += matched;
  // Without eos the step yields matched + 1 tokens; with a confirmed eos it yields matched, the
  // eos being the last.
  tokens = verdict.tokens;

  // The fed token and the confirmed proposals enter the target's cache.
  append_new_rows(matched + 1, params_.decode_piece, std::max(params_.pos, 1));
  // Example: with matched 2, three rows (t and two proposals) enter the target's cache and pos
  // advances by 3.
  params_.pos += matched + 1;
  // The draft evaluated t and the first two proposals; it keeps t and the confirmed ones.
  draft_->rollback_kv_cache(2 - matched);

  // Decode time counts the target run and the cache bookkeeping but leaves out the sampling
  // interval between sample_start and sample_end.
  stats_.t_decode_us += static_cast<uint32_t>(sample_start - start) +
                        static_cast<uint32_t>(timing_clock_us() - sample_end);
  stats_.n_decode_runs += 1;
  stats_.n_decoded += matched + 1;
  return 0;
}

int APUEvalSpeculative::export_statistics() {
  const apu_eval_statistics& target = stats_;
  const apu_eval_statistics& draft = draft_->statistics();
  // Times add the target's and the draft's figures, while token and run counts are the target's
  // alone.
  ctx_->t_prompt_eval_us = target.t_prompt_eval_us + draft.t_prompt_eval_us;
  ctx_->n_prompt_tokens = target.n_prompt_tokens;
  ctx_->t_model_eval_us = target.t_model_eval_us + draft.t_model_eval_us;
  ctx_->t_eval_us = target.t_decode_us + draft.t_decode_us;
  ctx_->n_eval = target.n_decode_runs;
  ctx_->n_generated = target.n_decoded;
  const double draft_ms = static_cast<double>(draft.t_decode_us) * 0.001;
  // No draft run yet: the per-run figure is 0, not a division by zero.
  const double per_run = draft.n_decode_runs > 0 ? draft_ms / draft.n_decode_runs : 0.0;
  std::printf("\n  draft eval time = %8.2f ms / %5d runs   (%8.2f ms per run)", draft_ms, draft.n_decode_runs,
              per_run);
  return 0;
}

void APUEvalSpeculative::reset_eval() {
  // Zeroes the history and the positions of both models; the timing figures in stats_ are left as
  // they are.
  std::fill(history_.begin(), history_.end(), 0);
  n_total_tokens_ = 0;
  params_.pos = 0;
  params_.kv_offset = 0;
  draft_->reset_eval();
}

}  // namespace qel
