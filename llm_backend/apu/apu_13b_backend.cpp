#include "llm_backend/apu/apu_13b_backend.h"

#include <algorithm>

#include "llm_backend/apu/apu_13b_prompt.h"
#include "llm_backend/apu/apu_backend_flags.h"
#include "llm_backend/apu/apu_sampled_token.h"
#include "llm_backend/apu/apu_tokenizer_param.h"
#include "llm_backend/common/logits_helpers.h"
#include "llm_backend/common/pending_text.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/sampler.h"
#include "llm_backend/common/timing.h"
#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {
namespace {

constexpr Prompt_Handing kPromptFlags = static_cast<Prompt_Handing>(7);
constexpr int kDraftTokens = 7;

const bool kRegistered = (insertLLMBackendCreator(LLM_BACKEND_APU_13B, new APUBackend13BCreator), true);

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
  return eval_spec_model(draft, tokens, shape, logits_out, true);
}

APUBackend13B::~APUBackend13B() {
  if (ctx_) release();
}

void APUBackend13B::config(const llm_params& params) { params_ = apu_config_record(params, 0); }

void APUBackend13B::use_model_constants(const apu_spec_model_constants& target,
                                        const apu_spec_model_constants& draft) {
  target_constants_ = target;
  draft_constants_ = draft;
}

std::vector<int> APUBackend13B::tokenize_13b(const std::string& text, bool add_bos) {
  return tokenize(ctx_->tokenizer, text, add_bos, kPromptFlags);
}

int APUBackend13B::init() {
  QEL_LOGD("%s: start init", "init");
  if (!params_) {
    QEL_LOGE("params ptr is null, please set config first.");
    return LLM_FAILURE;
  }
  std::unique_ptr<apu_llm_context_13b> ctx(new apu_llm_context_13b);
  const std::string& dir = params_->model_dir;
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
  ctx->n_ctx = params_->n_ctx;
  const int32_t cache = std::min(ctx->target.c.cache_len, ctx->draft.c.cache_len);
  if (ctx->n_ctx > cache) {
    QEL_LOGW("n_ctx %d is larger than the model cache %d, using %d", ctx->n_ctx, cache, cache);
    ctx->n_ctx = cache;
  }
  ctx->pending_text.clear();
  ctx->rng.seed(static_cast<uint32_t>(params_->seed));
  token_window_.assign(static_cast<size_t>(std::max(ctx->n_ctx, 0)), 0);
  ctx->draft_logits.assign(ctx->draft.c.vocab_size, static_cast<half>(0.0f));
  ctx->target_logits.assign(ctx->target.c.vocab_size, static_cast<half>(0.0f));
  free_context();  // a second init replaces the running context
  ctx_ = std::move(ctx);
  QEL_LOGD("%s: init success\n", "init");
  return LLM_SUCCESS;
}

int APUBackend13B::llm_inquery() { return read_backend_flag(ctx_.get(), inquery_, 0); }
void APUBackend13B::llm_interrupt() { write_backend_flag(ctx_.get(), interrupt_, true); }
void APUBackend13B::llm_continue() { write_backend_flag(ctx_.get(), interrupt_, false); }
void APUBackend13B::set_inquery(int value) { write_backend_flag(ctx_.get(), inquery_, value); }
bool APUBackend13B::is_interrupt() { return read_backend_flag(ctx_.get(), interrupt_, false); }

int APUBackend13B::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  QEL_LOGD("%s: eval\n", "eval");
  if (!ctx_) return LLM_NOT_INITIALISED;
  set_inquery(1);
  if (is_interrupt()) return LLM_INTERRUPTED;
  out.clear();
  apu_llm_context_13b* ctx = ctx_.get();

  const uint32_t start = timing_clock_us();
  std::vector<int> list;
  if (first) list = tokenize_13b(prompt, add_bos);
  ctx->tokenize_us += static_cast<uint32_t>(timing_clock_us() - start);
  if (!prompt_fits_context(list.size(), ctx->n_ctx)) return LLM_PROMPT_TOO_LONG;
  params_->keep_tokens = std::min(params_->keep_tokens, static_cast<int32_t>(list.size()));
  const std::vector<int> newline = tokenize_13b("\n", add_bos);
  if (first) add_prompt_tokens(list, newline, llm_token_eos(), &tokens_, &token_window_);
  if (shift_context_window(ctx->n_ctx, params_->keep_tokens, token_window_, &n_past_, &tokens_)) {
    // The models cannot drop positions from their caches, so both start over with a prefill of the
    // shifted list.
    rewind_spec_model(&ctx->target, false);
    rewind_spec_model(&ctx->draft, false);
  }

  QEL_LOGD("input words");
  const int n = static_cast<int>(tokens_.size());
  const std::vector<int> shape = {1, n};
  apu_spec_model_context& target = ctx->target;
  const int t_prefill = target.prefill_pending;
  const int32_t t_cached = target.cached, t_offset = target.kv_offset;
  bool failed = mtk_apu_model_eval_target(&target, tokens_, shape, ctx->target_logits.data(), true) != 0;
  if (!failed && mtk_apu_model_eval_draft(&ctx->draft, tokens_, shape, ctx->draft_logits.data()) != 0) {
    // The pending tokens stay for the next step, which feeds them to both models again.
    restore_spec_model_position(&target, t_prefill, t_cached, t_offset);
    failed = true;
  }
  if (failed) {
    QEL_LOGD("LLM_eval_internal failed");
    return LLM_EVAL_FAILED;
  }
  n_past_ += n;
  tokens_.clear();

  QEL_LOGD("LLM_sample_top_p_top_k");
  const int width = sample_row_width(static_cast<int>(ctx->target_logits.size()), vocab_size(ctx->tokenizer));
  const int id = llm_sample_top_k_top_p_internal_v2<half>(width, ctx->target_logits.data(), token_window_, n_past_,
                                                          params_->top_k, params_->top_p, params_->temperature,
                                                          params_->repeat_penalty, ctx->rng);
  slide_token_window(id, &token_window_);
  tokens_.push_back(id);

  QEL_LOGD("output token to str");
  for (int token : tokens_) append_token_text(ctx->tokenizer, token, &ctx->pending_text);
  if (pending_text_complete(ctx->pending_text)) {
    out = remove_illegal_utf8_chars(ctx->pending_text);
    ctx->pending_text.clear();
    set_inquery(0);
  }
  QEL_LOGD("%s: excute success\n", "eval");
  return LLM_SUCCESS;
}

int APUBackend13B::forward(std::string prompt, bool add_bos, Callback callback, void* user) {
  if (!ctx_) return LLM_NOT_INITIALISED;
  set_inquery(1);
  if (is_interrupt()) return LLM_INTERRUPTED;
  std::string piece;
  bool interrupted = false;
  for (;;) {
    if (piece.find(kEndOfText) != std::string::npos) break;
    if (counter_ >= params_->max_output_tokens) break;
    const bool first = counter_ == -1;
    const int rc = eval(prompt, piece, first, add_bos && first);
    if (rc == LLM_INTERRUPTED) {
      interrupted = true;
      break;
    }
    if (rc != LLM_SUCCESS) {
      QEL_LOGE("LLM eval failed %d\n", rc);
      counter_ = -1;  // the failed generation is over; the next forward reads its prompt
      return rc;
    }
    // An empty callback is skipped rather than called.
    if (callback) callback(piece, user);
    ++counter_;
  }
  if (piece.find(kEndOfText) != std::string::npos || counter_ >= params_->max_output_tokens) set_inquery(0);
  if (interrupted) return LLM_INTERRUPTED;
  counter_ = -1;
  return LLM_SUCCESS;
}

int APUBackend13B::llm_reset() {
  QEL_LOGD("reset llm status");
  if (!ctx_) return LLM_SUCCESS;
  // The draft starts over with the target; otherwise its cache fills across conversations.
  rewind_spec_model(&ctx_->target, true);
  rewind_spec_model(&ctx_->draft, true);
  counter_ = -1;
  n_past_ = 0;
  tokens_.clear();
  set_inquery(0);
  llm_continue();
  ctx_->pending_text.clear();
  ctx_->tokenize_us = 0;
  for (apu_spec_model_context* m : {&ctx_->target, &ctx_->draft}) {
    m->prompt_us = m->decode_us = 0;
    m->prompt_tokens = m->decode_steps = 0;
  }
  std::fill(token_window_.begin(), token_window_.end(), 0);
  return LLM_SUCCESS;
}

void APUBackend13B::free_context() {
  if (!ctx_) return;
  tokenizer_release(&ctx_->tokenizer);
  release_spec_model(&ctx_->target);
  release_spec_model(&ctx_->draft);
  ctx_.reset();
}

int APUBackend13B::release() {
  QEL_LOGD("%s: start release\n", "release");
  if (!ctx_) return LLM_SUCCESS;
  free_context();
  params_.reset();
  tokens_.clear();
  token_window_.clear();
  n_past_ = 0;
  counter_ = -1;
  QEL_LOGD("%s: release success\n", "release");
  return LLM_SUCCESS;
}

int APUBackend13B::speculative_decoding_inference(int token, std::vector<int>& shape, int) {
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
  for (int k = 0; k < kDraftTokens; ++k) {
    if (mtk_apu_model_eval_draft(&draft, {current}, shape, ctx->draft_logits.data()) != 0)
      return finish(LLM_EVAL_FAILED);
    draft_rows.push_back(ctx->draft_logits);
    current = argmaxProbFrom16bitLogits(ctx->draft_logits.data(), Vd).index;
    drafted.push_back(current);
  }
  std::vector<int> verify = {token};
  verify.insert(verify.end(), drafted.begin(), drafted.end());
  std::vector<half> rows(static_cast<size_t>(kDraftTokens + 1) * Vt, static_cast<half>(0.0f));
  if (mtk_apu_model_eval_target(&target, verify, {1, kDraftTokens + 1}, rows.data(), false) != 0)
    return finish(LLM_EVAL_FAILED);
  // Accept drafted tokens while the target agrees; the first disagreement yields a correction token,
  // an agreed end of sequence ends the step, and seven accepted tokens earn a bonus token.
  for (int i = 0; i < kDraftTokens; ++i) {
    const half* row = rows.data() + static_cast<size_t>(i) * Vt;
    if (drafted[i] != argmaxProbFrom16bitLogits(row, Vt).index) {
      speculative_tokens_.push_back(argmaxFromAdjustDistSpecDec(row, draft_rows[i].data(), Vd, Vt));
      break;
    }
    speculative_tokens_.push_back(drafted[i]);
    if (drafted[i] == llm_token_eos()) break;
    if (i == kDraftTokens - 1)
      speculative_tokens_.push_back(argmaxFrom16bitLogits(rows.data() + static_cast<size_t>(kDraftTokens) * Vt, Vt));
  }
  return finish(LLM_SUCCESS);
}

}  // namespace qel
