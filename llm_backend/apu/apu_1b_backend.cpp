#include "llm_backend/apu/apu_1b_backend.h"

#include <algorithm>

#include "llm_backend/apu/apu_13b_prompt.h"
#include "llm_backend/apu/apu_sampled_token.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/apu_tokenizer_param.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/sampler.h"
#include "llm_backend/common/timing.h"
#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {
namespace {

constexpr Prompt_Handing kPromptFlags = static_cast<Prompt_Handing>(7);

}  // namespace

APUBackend1B::~APUBackend1B() {
  if (ctx_) release();
}

void APUBackend1B::config(const llm_params& params) { params_ = apu_config_record(params, 0); }

std::vector<int> APUBackend1B::tokenize_1b(const std::string& text, bool add_bos) {
  return tokenize(ctx_->tokenizer, text, add_bos, kPromptFlags);
}

int APUBackend1B::init() {
  QEL_LOGD("%s: start init", "init");
  if (!params_) {
    QEL_LOGE("params ptr is null, please set config first.");
    return LLM_FAILURE;
  }
  std::unique_ptr<apu_llm_context_1b> ctx(new apu_llm_context_1b);
  const std::string& dir = params_->model_dir;
  ctx->c = constants_;
  ctx->power_level = params_->power_level;
  ctx->npu_library_path = params_->npu_library_path;
  if (mtk_apu_load_model_1b(ctx.get(), (dir + "/llama_1b_decoder_32t_dma.dla").c_str(),
                            (dir + "/llama_1b_decoder_dma.dla").c_str(), (dir + "/1b_embedding.bin").c_str()) != 0) {
    QEL_LOGE("failed to load model");
    return LLM_FAILURE;
  }
  if (tokenizer_init(&ctx->tokenizer, 1, llama_tokenizer_param(dir + "/llama_vocab.bin")) != 0) return LLM_FAILURE;
  ctx->n_ctx = params_->n_ctx;
  // The window shift keeps the conversation inside n_ctx, which must fit the cache.
  if (ctx->n_ctx > kCacheLen1b) {
    QEL_LOGW("n_ctx %d is larger than the model cache %d, using %d", ctx->n_ctx, kCacheLen1b, kCacheLen1b);
    ctx->n_ctx = kCacheLen1b;
  }
  ctx->rng.seed(static_cast<uint32_t>(params_->seed));
  token_window_.assign(static_cast<size_t>(std::max(ctx->n_ctx, 0)), 0);
  ctx->logits.assign(ctx->c.vocab_size, static_cast<half>(0.0f));
  // A second init replaces the running context, whose tokenizer the context does not free itself.
  if (ctx_) tokenizer_release(&ctx_->tokenizer);
  ctx_ = std::move(ctx);
  QEL_LOGD("%s: init success\n", "init");
  return LLM_SUCCESS;
}

int APUBackend1B::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  QEL_LOGD("%s: eval\n", "eval");
  if (!ctx_) return LLM_NOT_INITIALISED;
  out.clear();
  apu_llm_context_1b* ctx = ctx_.get();

  const uint32_t start = timing_clock_us();
  std::vector<int> list;
  if (first) list = tokenize_1b(prompt, add_bos);
  record_tokenize(ctx->timing, start, timing_clock_us());
  if (!prompt_fits_context(list.size(), ctx->n_ctx)) return LLM_PROMPT_TOO_LONG;
  params_->keep_tokens = std::min(params_->keep_tokens, static_cast<int32_t>(list.size()));
  const std::vector<int> newline = tokenize_1b("\n", add_bos);
  if (first) add_prompt_tokens(list, newline, llm_token_eos(), &tokens_, &token_window_);
  // The model cannot drop positions from its cache, so it starts over with a prefill of the shifted list.
  if (shift_context_window(ctx->n_ctx, params_->keep_tokens, token_window_, &n_past_, &tokens_))
    ctx->prefill_pending = 1;

  QEL_LOGD("input words");
  const int n = static_cast<int>(tokens_.size());
  if (mtk_apu_model_eval_1b(ctx, tokens_, {1, n}, ctx->logits.data(), static_cast<int>(sizeof(int)), n_past_) != 0) {
    QEL_LOGD("LLM_eval_internal failed");
    return LLM_EVAL_FAILED;
  }
  n_past_ += n;
  tokens_.clear();

  QEL_LOGD("LLM_sample_top_p_top_k");
  const uint32_t sample_start = timing_clock_us();
  const int width = sample_row_width(static_cast<int>(ctx->logits.size()), vocab_size(ctx->tokenizer));
  const int id = llm_sample_top_k_top_p_internal_v2<half>(width, ctx->logits.data(), token_window_, n_past_,
                                                          params_->top_k, params_->top_p, params_->temperature,
                                                          params_->repeat_penalty, ctx->rng);
  record_sample(ctx->timing, sample_start, timing_clock_us());
  slide_token_window(id, &token_window_);
  tokens_.push_back(id);

  QEL_LOGD("output token to str");
  for (int token : tokens_) append_token_text(ctx->tokenizer, token, &ctx->pending_text);
  if (ctx->pending_text == kEndOfText || isCompleteUTF8Char(ctx->pending_text.c_str())) {
    out = remove_illegal_utf8_chars(ctx->pending_text);
    ctx->pending_text.clear();
  }
  QEL_LOGD("%s: excute success\n", "eval");
  return LLM_SUCCESS;
}

int APUBackend1B::llm_reset() {
  QEL_LOGD("reset llm status");
  if (!ctx_) return LLM_SUCCESS;
  ctx_->prefill_pending = 1;
  n_past_ = 0;
  tokens_.clear();
  release_graph(&ctx_->graphs[1]);  // the decode graph
  reset_timings(ctx_->timing);
  std::fill(token_window_.begin(), token_window_.end(), 0);
  return LLM_SUCCESS;
}

int APUBackend1B::print_timing() {
  if (!ctx_) return LLM_NOT_INITIALISED;
  return print_timing_report(ctx_->timing);
}

double APUBackend1B::input_tokens_per_second() { return ctx_ ? prompt_tokens_per_second(ctx_->timing) : 0.0; }
double APUBackend1B::output_tokens_per_second() {
  return ctx_ ? generated_tokens_per_second(ctx_->timing) : 0.0;
}
double APUBackend1B::first_token_cost_time() { return ctx_ ? first_token_time_ms(ctx_->timing) : 0.0; }

int APUBackend1B::release() {
  QEL_LOGD("%s: start release\n", "release");
  if (!ctx_) return LLM_SUCCESS;
  tokenizer_release(&ctx_->tokenizer);
  ctx_.reset();  // tables, buffers, the allocator, then both graphs
  params_.reset();
  tokens_.clear();
  token_window_.clear();
  n_past_ = 0;
  counter_ = -1;
  QEL_LOGD("%s: release success\n", "release");
  return LLM_SUCCESS;
}

}  // namespace qel
