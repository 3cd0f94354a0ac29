/*
 * Runs lookahead decoding on top of the plain APUEval. init sizes an n-gram predictor to
 * decode_piece, and prefill seeds it with the prompt. Each decode step feeds the predictor's
 * guesses through the decode graph and samples one token per row. lookahead_matched then counts
 * the confirmed guesses. Only the accepted rows reach the cache, and pos, statistics and the
 * returned tokens advance by that count.
 */
#include "llm_backend/apu/apu_eval_lookahead.h"

#include <algorithm>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_ngram.h"
#include "llm_backend/apu/apu_row_sampler.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {

// Example: guesses [a,b,c,d] and sampled [b,c,x,y]. sampled[0]=b matches guesses[1] and
// sampled[1]=c matches guesses[2], but x differs from d, so the result is 2. Fewer than two
// entries give 0; a full match gives m - 1.
int lookahead_matched(const std::vector<int>& sampled, const std::vector<int>& guesses) {
  const size_t m = std::min(sampled.size(), guesses.size());
  if (m < 2) return 0;
  for (size_t i = 0; i + 1 < m; ++i)
    if (sampled[i] != guesses[i + 1]) return static_cast<int>(i);
  return static_cast<int>(m - 1);
}

int APUEvalLookahead::init(apu_llm_context_3b* context, const apu_eval_params* params) {
  // The base init always returns 0, so the predictor is created even when the context is null.
  APUEval::init(context, params);
  lookahead_num_ = params_.decode_piece;
  QEL_LOGD("lookahead num %d", lookahead_num_);
  predictor_ = std::make_unique<NGram>(lookahead_num_);
  return 0;
}

int APUEvalLookahead::eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) {
  if (predictor_) predictor_->init_with_data(tokens);
  const int ret = inner_eval_model_prefill(tokens, params, 0);
  if (ret != 0) QEL_LOGE("%s: inner_eval_model_prefill failed, ret = %d", "eval_model_prefill", ret);
  return ret;
}

int APUEvalLookahead::eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) {
  const uint32_t start = timing_clock_us();
  if (!predictor_) {
    QEL_LOGE("%s: eval model predictor is null", "eval_model_decode");
    return 4;
  }
  if (tokens.empty()) {
    QEL_LOGE("%s: no token to decode", "eval_model_decode");
    return 4;
  }
  int count = 0;
  std::vector<int> guesses;
  // A result other than 1 means no guesses, and the step fails with 4 before the graph runs. count
  // is added to the predicted total.
  if (predictor_->predict(tokens.back(), &count, &guesses) != 1) {
    QEL_LOGE("%s: predictor failed to predict", "eval_model_decode");
    return 4;
  }
  ctx_->n_predicted += count;

  const int L = lookahead_num_;
  const int V = vocab_rows();
  // The graph writes one vocabulary row per guess, so logits_ grows to L rows.
  logits_.resize(static_cast<size_t>(V) * L);
  const int ret = inner_eval_model_decode(guesses);
  if (ret != 0) {
    QEL_LOGE("%s: inner_eval_model_decode failed, ret = %d", "eval_model_decode", ret);
    return ret;
  }

  // Every row samples against the history as it was before this step.
  const uint32_t sample_start = timing_clock_us();
  const llm_params_record defaults;
  const llm_params_record& r = params != nullptr ? *params : defaults;
  const int window = std::min(n_total_tokens_, static_cast<int32_t>(history_.size()));
  std::vector<int> sampled = llm_sample_top_k_top_p_v3<half>(
      ctx_, logits_.data(), V, L, history_, window, r.top_k, static_cast<double>(r.top_p),
      static_cast<double>(r.temperature), static_cast<double>(r.repeat_penalty));
  const uint32_t sample_us = static_cast<uint32_t>(timing_clock_us() - sample_start);

  const int matched = lookahead_matched(sampled, guesses);
  // The fed token plus each confirmed guess. Example: matched 2 gives 3 rows in the cache and 3
  // returned tokens, sampled[0..2].
  const int accepted = matched + 1;
  // Only the rows of the fed token and the confirmed guesses enter the cache.
  append_new_rows(accepted, params_.decode_piece, std::max(params_.pos, 1));
  params_.pos += accepted;

  QEL_LOGD("%s: predict %ld, found %d matched tokens", "eval_model_decode", static_cast<long>(guesses.size()),
           matched);
  // The predictor learns from both the guesses and the sampled tokens, told how many guesses held.
  predictor_->update({guesses, sampled}, matched);

  sampled.resize(accepted);
  tokens = sampled;
  ctx_->n_accepted += matched;
  n_total_tokens_ += accepted;
  history_.erase(history_.begin(), history_.begin() + std::min<size_t>(matched, history_.size()));
  history_.insert(history_.end(), sampled.begin(), sampled.end());

  // Sampling time is left out of the decode time, so t_decode_us counts graph work and bookkeeping
  // only.
  stats_.t_decode_us += static_cast<uint32_t>(timing_clock_us() - start) - sample_us;
  stats_.n_decode_runs += 1;
  stats_.n_decoded += accepted;
  return 0;
}

}  // namespace qel
