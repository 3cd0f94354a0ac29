// Speculative decoding with a draft model: each decode step lets a smaller model, run as a plain
// evaluation of its own, propose a few tokens one by one, then evaluates the last token and every
// proposal on this (the target) model in one decode run and keeps proposals while the target's own
// samples equal them. The output is always the target's samples; the draft only decides how many of
// them one target run yields.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "llm_backend/apu/apu_eval.h"

namespace qel {

class APUEvalSpeculative : public APUEval {
 public:
  APUEvalSpeculative();
  ~APUEvalSpeculative() override;

  // The target's set-up with logits for decode_piece rows, then the draft's with the context's draft
  // parameters.
  int init(apu_llm_context_3b* context, const apu_eval_params* params) override;
  // The target's model, then (only when that loaded) the draft's.
  int load_model(const char* path) override;
  // The target's graphs, then (only when those loaded) the draft's.
  int reload_graphs() override;
  int eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) override;
  // One speculative step from the last token of `tokens`; on return `tokens` holds the step's tokens.
  int eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) override;
  // Writes the target's and the draft's figures into the context and prints the draft's decode time.
  int export_statistics() override;
  // Back to an empty cache for both models; the target keeps its timing figures.
  void reset_eval() override;

  const APUEval& draft() const { return *draft_; }

 private:
  std::unique_ptr<APUEval> draft_;
  int32_t draft_len_ = 0;
};

// The verdict on one step's proposals.
struct SpeculativeVerdict {
  std::vector<int> tokens;  // confirmed proposals, then the correction or the token after the last
  int matched = 0;          // proposals confirmed
  bool eos = false;         // a confirmed proposal was the end-of-sequence token and ended the step
};

// Checks `proposals` against the target's samples: sample(i) is the target's token after input i
// (input 0 the fed token, input i + 1 proposal i). Rows are sampled in order and only as far as needed.
SpeculativeVerdict verify_proposals(const std::vector<int>& proposals, int eos,
                                    const std::function<int(int row)>& sample);

}  // namespace qel
