/*
 * Drives the 13B backend's two-model pair. init presets both models' constants, loads target and
 * draft with their embeddings, then the tokenizer and one-row logit buffers, and installs the
 * context. eval feeds the windowed token list to the target and then the draft, and samples the
 * next token from the target's logits. llm_reset rewinds both models and zeroes their counters.
 * speculative_decoding_inference drafts tokens greedily with the draft, verifies them in one
 * target run, and puts both models back where they were.
 */
#include "llm_backend/apu/apu_13b_backend.h"

#include <algorithm>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_tokenizer_param.h"
#include "llm_backend/common/logits_helpers.h"
#include "llm_backend/common/pending_text.h"
#include "llm_backend/common/qel_log.h"
#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {
namespace {

// Tokens the draft proposes per speculative step; the verify run is kDraftTokens + 1 tokens long,
// and its logit buffer is sized to match.
constexpr int kDraftTokens = 7;

}  // namespace

int mtk_apu_load_target_model(apu_llm_context_13b* ctx, const char* embedding_path) {
  return load_spec_model(&ctx->target, ctx->npu_library_path, embedding_path);
}

int mtk_apu_load_draft_model(apu_llm_context_13b* ctx, const char* embedding_path) {
  return load_spec_model(&ctx->draft, ctx->npu_library_path, embedding_path);
}

int mtk_apu_model_eval_target(apu_spec_model_context* target, const std::vector<int>& tokens,
                              const std::vector<int>& shape, half* logits_out, bool last_row_only) {
  return eval_spec_model(target, tokens, shape, logits_out, last_row_only);
}

int mtk_apu_model_eval_draft(apu_spec_model_context* draft, const std::vector<int>& tokens,
                             const std::vector<int>& shape, half* logits_out) {
  // The draft always keeps only the last row of logits, since its buffer holds a single vocabulary
  // row.
  return eval_spec_model(draft, tokens, shape, logits_out, true);
}

LLMBackend* APUBackend13BCreator::create() const { return new_backend<APUBackend13B>(); }

APUBackend13B::APUBackend13B() : APUStreamingBackend(0, StreamingRules{true, false}) {}

void APUBackend13B::use_model_constants(const apu_spec_model_constants& target,
                                        const apu_spec_model_constants& draft) {
  target_constants_ = target;
  draft_constants_ = draft;
}

int APUBackend13B::init() {
  std::unique_ptr<apu_llm_context_13b> ctx;
  // ctx stays local until install_context moves it in; the second callable given to guard_entry
  // passes it to discard_context.
  return guard_entry(
      "init", LLM_FAILURE,
      [&]() -> int {
        if (!init_has_record()) return LLM_FAILURE;
        ctx.reset(new apu_llm_context_13b);
        const std::string& dir = params_->model_dir;
        // Presets only record constants, routine names, power level and directory; the loads below
        // depend on them, so they must come first.
        preset_spec_model(&ctx->target, target_constants_, "mtk_apu_load_target_model", "mtk_apu_model_eval_target",
                          params_->power_level, dir);
        preset_spec_model(&ctx->draft, draft_constants_, "mtk_apu_load_draft_model", "mtk_apu_model_eval_draft",
                          params_->power_level, dir);
        ctx->npu_library_path = params_->npu_library_path;
        if (mtk_apu_load_target_model(ctx.get(), (dir + "/7b_embedding.bin").c_str()) != 0) {
          QEL_LOGE("failed to load target model");
          return LLM_FAILURE;
        }
        if (mtk_apu_load_draft_model(ctx.get(), (dir + "/1b_embedding.bin").c_str()) != 0) {
          QEL_LOGE("failed to load draft model");
          return LLM_FAILURE;
        }
        if (tokenizer_init(&ctx->tokenizer, 1, llama_tokenizer_param(dir + "/llama13b_5w_vocab.bin")) != 0)
          return LLM_FAILURE;
        // The window shift keeps the conversation inside n_ctx; a window larger than the models' caches
        // would overflow them first and leave every later step failing.
        start_context(ctx.get(), std::min(ctx->target.c.cache_len, ctx->draft.c.cache_len));
        // Each buffer is one vocabulary row long, so every evaluation into them must ask for the
        // last row only.
        ctx->draft_logits.assign(ctx->draft.c.vocab_size, static_cast<half>(0.0f));
        ctx->target_logits.assign(ctx->target.c.vocab_size, static_cast<half>(0.0f));
        install_context(std::move(ctx));
        return LLM_SUCCESS;
      },
      [&] { discard_context(&ctx); });
}

int APUBackend13B::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  return guard_entry("eval", LLM_EVAL_FAILED, [&]() -> int {
    const int begun = begin_eval(out);
    if (begun != LLM_SUCCESS) return begun;
    apu_llm_context_13b* ctx = ctx_.get();
    bool shifted = false;
    const int taken = take_windowed_prompt(prompt, first, add_bos, &shifted);
    if (taken != LLM_SUCCESS) return taken;
    if (shifted) {
      // The models cannot drop positions from their caches, so both start over with a prefill of the
      // shifted list.
      rewind_spec_model(&ctx->target, false);
      rewind_spec_model(&ctx->draft, false);
    }

    QEL_LOGD("input words");
    const int n = static_cast<int>(tokens_.size());
    const std::vector<int> shape = {1, n};
    apu_spec_model_context& target = ctx->target;
    // The target's position is saved before its run so that a draft failure can undo the target's
    // advance and keep both models in lockstep.
    const int t_prefill = target.prefill_pending;
    const int32_t t_cached = target.cached, t_offset = target.kv_offset;
    bool failed = mtk_apu_model_eval_target(&target, tokens_, shape, ctx->target_logits.data(), true) != 0;
    if (!failed && mtk_apu_model_eval_draft(&ctx->draft, tokens_, shape, ctx->draft_logits.data()) != 0) {
      // The pending tokens stay for the next step, which feeds them to both models again.
      restore_spec_model_position(&target, t_prefill, t_cached, t_offset);
      failed = true;
    }
    // settle_model_run is told whether both runs succeeded; any result other than success is
    // returned as is.
    const int settled = settle_model_run(!failed);
    if (settled != LLM_SUCCESS) return settled;

    // Only the target's last-row logits are sampled, at position n_past_.
    sample_next(ctx->target_logits, n_past_);
    hand_out_text(out, pending_text_complete);
    QEL_LOGD("%s: excute success\n", "eval");
    return LLM_SUCCESS;
  });
}

int APUBackend13B::llm_reset() {
  return guard_entry("llm_reset", LLM_FAILURE, [&]() -> int {
    QEL_LOGD("reset llm status");
    // Without an installed context there is nothing to rewind, and reset still succeeds.
    if (!ctx_) return LLM_SUCCESS;
    // The draft starts over with the target; otherwise its cache fills across conversations.
    rewind_spec_model(&ctx_->target, true);
    rewind_spec_model(&ctx_->draft, true);
    reset_conversation();
    ctx_->tokenize_us = 0;
    // Both models' prompt and decode counters, which eval_spec_model accumulates, restart at zero.
    for (apu_spec_model_context* m : {&ctx_->target, &ctx_->draft}) {
      m->prompt_us = m->decode_us = 0;
      m->prompt_tokens = m->decode_steps = 0;
    }
    return LLM_SUCCESS;
  });
}

int APUBackend13B::speculative_decoding_inference(int token, std::vector<int>& shape, int) {
  // Cleared first so that no tokens from an earlier call survive; finish clears it again on
  // failure.
  speculative_tokens_.clear();
  if (!ctx_) return LLM_EVAL_FAILED;
  apu_llm_context_13b* ctx = ctx_.get();
  apu_spec_model_context& target = ctx->target;
  apu_spec_model_context& draft = ctx->draft;
  const int Vt = target.c.vocab_size, Vd = draft.c.vocab_size;
  // The step works as on copies of both models: their positions are put back whatever happens.
  const int t_prefill = target.prefill_pending, d_prefill = draft.prefill_pending;
  const int32_t t_cached = target.cached, d_cached = draft.cached;
  const int32_t t_offset = target.kv_offset, d_offset = draft.kv_offset;
  // Every return below goes through finish, which puts both positions back, so speculative runs
  // never advance the models; for example, a target at cached 40 is at 40 again after the step.
  auto finish = [&](int rc) {
    restore_spec_model_position(&target, t_prefill, t_cached, t_offset);
    restore_spec_model_position(&draft, d_prefill, d_cached, d_offset);
    if (rc != LLM_SUCCESS) {
      QEL_LOGD("LLM_eval_internal failed");
      speculative_tokens_.clear();
    }
    return rc;
  };

  std::vector<int> drafted;
  std::vector<std::vector<half>> draft_rows;
  int current = token;
  // Greedy drafting: each step feeds the previous token and takes the argmax. Its full logit row
  // is copied because the next step overwrites ctx->draft_logits.
  for (int k = 0; k < kDraftTokens; ++k) {
    if (mtk_apu_model_eval_draft(&draft, {current}, shape, ctx->draft_logits.data()) != 0)
      return finish(LLM_EVAL_FAILED);
    draft_rows.push_back(ctx->draft_logits);
    current = argmaxProbFrom16bitLogits(ctx->draft_logits.data(), Vd).index;
    drafted.push_back(current);
  }
  std::vector<int> verify = {token};
  verify.insert(verify.end(), drafted.begin(), drafted.end());
  // Eight rows of the target vocabulary, filled by the all-rows target run: row i holds the
  // target's prediction after verify[0..i].
  std::vector<half> rows(static_cast<size_t>(kDraftTokens + 1) * Vt, static_cast<half>(0.0f));
  if (mtk_apu_model_eval_target(&target, verify, {1, kDraftTokens + 1}, rows.data(), false) != 0)
    return finish(LLM_EVAL_FAILED);
  // Accept drafted tokens while the target agrees; the first disagreement yields a correction token,
  // an agreed end of sequence ends the step, and seven accepted tokens earn a bonus token.
  for (int i = 0; i < kDraftTokens; ++i) {
    const half* row = rows.data() + static_cast<size_t>(i) * Vt;
    // Row i is the target's prediction for the slot drafted[i] fills. For example, if drafted[0]
    // and drafted[1] match and drafted[2] differs, the result is drafted[0], drafted[1] and a
    // correction built from target row 2 and draft row 2.
    if (drafted[i] != argmaxProbFrom16bitLogits(row, Vt).index) {
      // The correction comes from the target row adjusted by the draft row; both vocabulary sizes
      // are passed because the two models differ.
      speculative_tokens_.push_back(argmaxFromAdjustDistSpecDec(row, draft_rows[i].data(), Vd, Vt));
      break;
    }
    speculative_tokens_.push_back(drafted[i]);
    if (drafted[i] == llm_token_eos()) break;
    // Reached only when all seven tokens matched and none was end of sequence: row kDraftTokens,
    // the prediction after the last drafted token, yields the bonus token, for eight tokens in
    // all.
    if (i == kDraftTokens - 1)
      speculative_tokens_.push_back(argmaxFrom16bitLogits(rows.data() + static_cast<size_t>(kDraftTokens) * Vt, Vt));
  }
  return finish(LLM_SUCCESS);
}

}  // namespace qel
