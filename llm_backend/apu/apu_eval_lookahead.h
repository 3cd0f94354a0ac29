// Lookahead decoding: each decode run evaluates the last sampled token followed by tokens an n-gram
// predictor guesses will come next, samples every row, and keeps the guesses the model itself
// produced plus the model's next token after them, so one graph run yields 1 to decode_piece tokens.
// Loading, prefill and the cache layout are the plain evaluation's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/apu/apu_predictor.h"

namespace qel {

class APUEvalLookahead : public APUEval {
 public:
  APUEvalLookahead() = default;

  // The plain set-up, then a predictor for runs of decode_piece tokens.
  int init(apu_llm_context_3b* context, const apu_eval_params* params) override;
  // Seeds the predictor from the prompt, then evaluates it as the plain evaluation does.
  int eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) override;
  // One lookahead step from the last token of `tokens`; on return `tokens` holds the accepted tokens.
  int eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) override;

  const Predictor* predictor() const { return predictor_.get(); }

 private:
  std::unique_ptr<Predictor> predictor_;
  int32_t lookahead_num_ = 0;
};

// How many guesses a step confirms: guesses[0] is the token fed first, guesses[i + 1] is confirmed
// while sampled[i] (the model's token after guesses[i]) equals it.
int lookahead_matched(const std::vector<int>& sampled, const std::vector<int>& guesses);

}  // namespace qel
