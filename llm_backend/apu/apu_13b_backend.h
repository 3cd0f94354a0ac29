// The 13B text-generation backend (creator id 3): a target model in two graph parts and a draft model
// in one, evaluated in lockstep over the same tokens. Every token is sampled from the target's logits;
// the draft serves only the greedy draft-and-verify step, which nothing in the system calls.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_13b_model.h"
#include "llm_backend/apu/apu_streaming_backend.h"
#include "llm_backend/common/half.h"
#include "llm_backend/common/qel_export.h"

namespace qel {

struct apu_llm_context_13b {
  apu_spec_model_context draft;
  std::vector<half> draft_logits;
  apu_spec_model_context target;
  std::vector<half> target_logits;
  void* tokenizer = nullptr;
  std::mt19937 rng;
  std::mutex mutex;  // guards the in-query state and the interrupt flag
  int32_t n_ctx = 0;
  std::string npu_library_path;
  std::string pending_text;
  uint64_t tokenize_us = 0;
};

// The loading and evaluation routines of the pair.
int mtk_apu_load_target_model(apu_llm_context_13b* ctx, const char* embedding_path);
int mtk_apu_load_draft_model(apu_llm_context_13b* ctx, const char* embedding_path);
int mtk_apu_model_eval_target(apu_spec_model_context* target, const std::vector<int>& tokens,
                              const std::vector<int>& shape, half* logits_out, bool last_row_only);
int mtk_apu_model_eval_draft(apu_spec_model_context* draft, const std::vector<int>& tokens,
                             const std::vector<int>& shape, half* logits_out);

class APUBackend13B : public APUStreamingBackend<apu_llm_context_13b> {
 public:
  APUBackend13B();

  int init() override;
  int start_lora(const LoRA_config&) override { return LLM_SUCCESS; }
  int release_lora(const LoRA_config&) override { return LLM_SUCCESS; }
  int eval(std::string prompt, std::string& out, bool first, bool add_bos) override;
  int config_default(const char*) override { return LLM_SUCCESS; }
  int print_timing() override { return LLM_SUCCESS; }
  int llm_reset() override;
  using APUStreamingBackend::llm_reset;

  // Greedy draft-and-verify from `token`: seven draft tokens, checked by one eight-token target run.
  // Leaves the accepted tokens and then the correction or bonus token in speculative_tokens() and
  // returns 0, or 4 when a run fails. Both models are back at their positions afterwards.
  QEL_APU_EXPORT int speculative_decoding_inference(int token, std::vector<int>& shape, int position);
  const std::vector<int>& speculative_tokens() const { return speculative_tokens_; }

  // Models of another geometry for the next init (small test models); the defaults are the pair's own.
  void use_model_constants(const apu_spec_model_constants& target, const apu_spec_model_constants& draft);

 private:
  apu_spec_model_constants target_constants_ = target_model_constants();
  apu_spec_model_constants draft_constants_ = draft_model_constants();
  std::vector<int> speculative_tokens_;
};

class APUBackend13BCreator : public BackendCreator {
 public:
  LLMBackend* create() const override;
};

}  // namespace qel
