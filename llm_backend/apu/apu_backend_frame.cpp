/*
 * Shared bodies of the APU backend frame, built for the 7B, 13B and 1B contexts. Where the
 * contexts differ, overloads picked by context type decide: the 13B has no timing block, so its
 * tokenize time goes to its own counter and its sample time is dropped, and only the 13B has
 * models to release. init builds a context, fills it with start_context and hands it to
 * install_context. release or a second init frees it through discard_context. release_text reads
 * the pending tokens, so it must run after sample_next and before settle_model_run clears them.
 */
#include "llm_backend/apu/apu_backend_frame.h"

#include <algorithm>

#include "llm_backend/apu/apu_13b_backend.h"
#include "llm_backend/apu/apu_13b_prompt.h"
#include "llm_backend/apu/apu_1b_model.h"
#include "llm_backend/apu/apu_7b_model_context.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_sampled_token.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/sampler.h"
#include "llm_backend/common/timing.h"
#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {
namespace {

constexpr Prompt_Handing kPromptFlags = static_cast<Prompt_Handing>(7);

// The timing block each context keeps; the 13B reports no timing.
llm_timings* timings_of(apu_llm_context_7b& ctx) { return &ctx.timing.t; }
llm_timings* timings_of(apu_llm_context_1b& ctx) { return &ctx.timing; }
llm_timings* timings_of(apu_llm_context_13b&) { return nullptr; }

void add_tokenize_time(apu_llm_context_13b& ctx, uint32_t start, uint32_t end) {
  // Unsigned subtraction wraps, so a clock that rolls over between the reads still gives the
  // elapsed time: start 0xFFFFFFF0 and end 0x10 add 32.
  ctx.tokenize_us += static_cast<uint32_t>(end - start);
}
template <class Context>
void add_tokenize_time(Context& ctx, uint32_t start, uint32_t end) {
  record_tokenize(*timings_of(ctx), start, end);
}

void add_sample_time(apu_llm_context_13b&, uint32_t, uint32_t) {}
template <class Context>
void add_sample_time(Context& ctx, uint32_t start, uint32_t end) {
  record_sample(*timings_of(ctx), start, end);
}

// A rate of the context's timing block; 0 without a context or a block.
template <class Context>
double rate_of(Context* ctx, double (*rate)(const llm_timings&)) {
  // The 13B overload returns null, so every rate of a 13B backend reads 0.
  const llm_timings* t = ctx ? timings_of(*ctx) : nullptr;
  return t ? rate(*t) : 0.0;
}

// What a context holds that its destructor does not free: the 13B's two models. The 7B and 1B contexts
// free their buffers, allocator and graphs themselves.
void release_models(apu_llm_context_13b& ctx) {
  release_spec_model(&ctx.target);
  release_spec_model(&ctx.draft);
}
template <class Context>
void release_models(Context&) {}

// n_ctx limited to a model cache of `cache` positions, with a warning when it is larger.
int32_t n_ctx_within_cache(int32_t n_ctx, int32_t cache) {
  if (n_ctx <= cache) return n_ctx;
  QEL_LOGW("n_ctx %d is larger than the model cache %d, using %d", n_ctx, cache, cache);
  return cache;
}

}  // namespace

template <class Context>
APUBackendFrame<Context>::~APUBackendFrame() {
  // The qualified name calls this class's release, which returns a code rather than throwing out
  // of the destructor.
  if (ctx_) APUBackendFrame::release();
}

template <class Context>
bool APUBackendFrame<Context>::configure(const llm_params& params) {
  return guard_entry("config", false, [&] {
    params_ = apu_config_record(params, record_fields_);
    return true;
  });
}

template <class Context>
int APUBackendFrame<Context>::init_base(const llm_params& params) {
  // When no record could be made, init is never reached and the previous context stays as it was.
  return configure(params) ? this->init() : LLM_FAILURE;
}

template <class Context>
bool APUBackendFrame<Context>::init_has_record() {
  QEL_LOGD("%s: start init", "init");
  // params_ is set only by config, so init before config stops here.
  if (params_) return true;
  QEL_LOGE("params ptr is null, please set config first.");
  return false;
}

template <class Context>
void APUBackendFrame<Context>::start_context(Context* ctx, int32_t cache) {
  // For example, n_ctx 2048 against a cache of 1024 runs with 1024 and logs a warning.
  ctx->n_ctx = n_ctx_within_cache(params_->n_ctx, cache);
  ctx->pending_text.clear();
  ctx->rng.seed(static_cast<uint32_t>(params_->seed));
  // A negative n_ctx gives an empty window instead of converting to a huge size_t.
  token_window_.assign(static_cast<size_t>(std::max(ctx->n_ctx, 0)), 0);
}

template <class Context>
void APUBackendFrame<Context>::install_context(std::unique_ptr<Context> ctx) {
  // A bare move would drop the old context without releasing its tokenizer and its 13B models, so
  // it is discarded first.
  free_context();
  ctx_ = std::move(ctx);
  QEL_LOGD("%s: init success\n", "init");
}

template <class Context>
std::vector<int> APUBackendFrame<Context>::tokenize_text(const std::string& text, bool add_bos) {
  return tokenize(ctx_->tokenizer, text, add_bos, kPromptFlags);
}

template <class Context>
int APUBackendFrame<Context>::take_windowed_prompt(const std::string& prompt, bool first, bool add_bos,
                                                   bool* shifted) {
  Context* ctx = ctx_.get();
  const uint32_t start = timing_clock_us();
  std::vector<int> list;
  if (first) list = tokenize_text(prompt, add_bos);
  add_tokenize_time(*ctx, start, timing_clock_us());
  if (!prompt_fits_context(list.size(), ctx->n_ctx)) return LLM_PROMPT_TOO_LONG;
  // keep_tokens never exceeds the prompt: 64 with a 20-token prompt becomes 20.
  params_->keep_tokens = std::min(params_->keep_tokens, static_cast<int32_t>(list.size()));
  const std::vector<int> newline = tokenize_text("\n", add_bos);
  // The prompt enters the pending tokens and the token window only on the first call. Later calls
  // only shift the window.
  if (first) add_prompt_tokens(list, newline, llm_token_eos(), &tokens_, &token_window_);
  *shifted = shift_context_window(ctx->n_ctx, params_->keep_tokens, token_window_, &n_past_, &tokens_);
  return LLM_SUCCESS;
}

template <class Context>
int APUBackendFrame<Context>::settle_model_run(bool ran) {
  if (!ran) {
    QEL_LOGD("LLM_eval_internal failed");
    return LLM_EVAL_FAILED;
  }
  // On success the pending tokens count as evaluated and are cleared, so the next run feeds only
  // the token sample_next adds.
  n_past_ += static_cast<int32_t>(tokens_.size());
  tokens_.clear();
  return LLM_SUCCESS;
}

template <class Context>
int APUBackendFrame<Context>::sample_next(std::vector<half>& logits, int repeat_window) {
  QEL_LOGD("LLM_sample_top_p_top_k");
  Context* ctx = ctx_.get();
  const uint32_t start = timing_clock_us();
  const int width = sample_row_width(static_cast<int>(logits.size()), vocab_size(ctx->tokenizer));
  const int id = llm_sample_top_k_top_p_internal_v2<half>(width, logits.data(), token_window_,
                                                          repeat_window, params_->top_k, params_->top_p,
                                                          params_->temperature, params_->repeat_penalty, ctx->rng);
  add_sample_time(*ctx, start, timing_clock_us());
  // The sampled id enters the window for the repeat penalty and becomes the only pending token for
  // the next model run.
  slide_token_window(id, &token_window_);
  tokens_.push_back(id);
  return id;
}

template <class Context>
bool APUBackendFrame<Context>::release_text(std::string& out, bool (*ready)(const std::string&)) {
  QEL_LOGD("output token to str");
  std::string& pending = ctx_->pending_text;
  // Text that ready rejects stays in pending_text and grows with the next call's tokens until it
  // is accepted.
  for (int token : tokens_) append_token_text(ctx_->tokenizer, token, &pending);
  if (!ready(pending)) return false;
  out = remove_illegal_utf8_chars(pending);
  pending.clear();
  return true;
}

template <class Context>
void APUBackendFrame<Context>::forget_conversation() {
  n_past_ = 0;
  tokens_.clear();
  // The window keeps its n_ctx entries but is zeroed, so sampling and shifting still find a
  // full-length window.
  std::fill(token_window_.begin(), token_window_.end(), 0);
}

template <class Context>
double APUBackendFrame<Context>::input_tokens_per_second() {
  return rate_of(ctx_.get(), prompt_tokens_per_second);
}

template <class Context>
double APUBackendFrame<Context>::output_tokens_per_second() {
  return rate_of(ctx_.get(), generated_tokens_per_second);
}

template <class Context>
double APUBackendFrame<Context>::first_token_cost_time() {
  return rate_of(ctx_.get(), first_token_time_ms);
}

template <class Context>
void APUBackendFrame<Context>::discard_context(std::unique_ptr<Context>* ctx) {
  if (!*ctx) return;
  // The tokenizer and models go before reset, because the context's destructor does not free them.
  tokenizer_release(&(*ctx)->tokenizer);
  release_models(**ctx);
  ctx->reset();
}

template <class Context>
void APUBackendFrame<Context>::free_context() {
  discard_context(&ctx_);
}

template <class Context>
int APUBackendFrame<Context>::release() {
  return guard_entry("release", LLM_FAILURE, [this]() -> int {
    QEL_LOGD("%s: start release\n", "release");
    // A release before init succeeds and keeps the config record, so a later init can still use
    // it.
    if (!ctx_) return LLM_SUCCESS;
    free_context();
    params_.reset();
    tokens_.clear();
    token_window_.clear();
    n_past_ = 0;
    // -1 is the counter's starting value.
    counter_ = -1;
    QEL_LOGD("%s: release success\n", "release");
    return LLM_SUCCESS;
  });
}

// The members are defined only in this file, so each context type must be instantiated here. A new
// context type also needs its own timings_of overload.
template class APUBackendFrame<apu_llm_context_7b>;
template class APUBackendFrame<apu_llm_context_13b>;
template class APUBackendFrame<apu_llm_context_1b>;

}  // namespace qel
