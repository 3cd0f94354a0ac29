#include "llm_backend/apu/apu_7b_backend.h"

#include <cstdio>

#include "llm_backend/apu/apu_backend_flags.h"
#include "llm_backend/apu/apu_sampled_token.h"
#include "llm_backend/apu/apu_tokenizer_param.h"
#include "llm_backend/common/pending_text.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/sampler.h"
#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {
namespace {

constexpr Prompt_Handing kPromptFlags = static_cast<Prompt_Handing>(7);
// Positions kept free for the answer when a long prompt is clipped.
constexpr int32_t kClipReserve = 300;

const bool kRegistered = (insertLLMBackendCreator(LLM_BACKEND_APU_7B, new APUBackendCreator), true);

}  // namespace

APUBackend7B::~APUBackend7B() {
  if (ctx_) release();
}

void APUBackend7B::config(const llm_params& params) { params_ = apu_config_record(params); }

std::vector<int> APUBackend7B::tokenize_7b(const std::string& text, bool add_bos) {
  return tokenize(ctx_->tokenizer, text, add_bos, kPromptFlags);
}

int APUBackend7B::init() {
  QEL_LOGD("%s: start init", "init");
  if (!params_) {
    QEL_LOGE("params ptr is null, please set config first.");
    return LLM_FAILURE;
  }
  std::unique_ptr<apu_llm_context_7b> ctx(new apu_llm_context_7b);
  ctx->power_level = params_->power_level;
  ctx->npu_library_path = params_->npu_library_path;
  ctx->model_dir = params_->model_dir;
  const std::string embedding = ctx->model_dir + "/7b_sorvu_embedding.bin";
  if (load_model_param_7b(ctx.get(), ctx->model_dir) || mtk_apu_load_model_7b(ctx.get(), embedding.c_str())) {
    QEL_LOGE("failed to load model");
    return LLM_FAILURE;
  }
  if (tokenizer_init(&ctx->tokenizer, 1, chat_tokenizer_param(ctx->model_dir + "/llama7b_5w_vocab.bin")) != 0)
    return LLM_FAILURE;
  // Prompts are clipped to n_ctx and must then fit the model's cache.
  ctx->n_ctx = params_->n_ctx;
  const int32_t cache = ctx->param.max_cache_len;
  if (ctx->n_ctx > cache) {
    QEL_LOGW("n_ctx %d is larger than the model cache %d, using %d", ctx->n_ctx, cache, cache);
    ctx->n_ctx = cache;
  }
  ctx->pending_text.clear();
  ctx->rng.seed(static_cast<uint32_t>(params_->seed));
  token_window_.assign(static_cast<size_t>(std::max(ctx->n_ctx, 0)), 0);
  // A second init replaces the running context, whose tokenizer the context does not free itself.
  if (ctx_) tokenizer_release(&ctx_->tokenizer);
  ctx_ = std::move(ctx);
  QEL_LOGD("%s: init success\n", "init");
  return LLM_SUCCESS;
}

int APUBackend7B::llm_inquery() { return read_backend_flag(ctx_.get(), inquery_, 0); }
void APUBackend7B::llm_interrupt() { write_backend_flag(ctx_.get(), interrupt_, true); }
void APUBackend7B::llm_continue() { write_backend_flag(ctx_.get(), interrupt_, false); }
void APUBackend7B::set_inquery(int value) { write_backend_flag(ctx_.get(), inquery_, value); }
bool APUBackend7B::is_interrupt() { return read_backend_flag(ctx_.get(), interrupt_, false); }

int APUBackend7B::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  QEL_LOGD("%s: eval\n", "eval");
  if (!ctx_) return LLM_NOT_INITIALISED;
  set_inquery(1);
  if (is_interrupt()) return LLM_INTERRUPTED;
  out.clear();
  apu_llm_context_7b* ctx = ctx_.get();

  std::vector<int> list;
  if (first) {
    const uint32_t start = timing_clock_us();
    list = tokenize_7b(prompt, add_bos);
    record_tokenize(ctx->timing.t, start, timing_clock_us());
  }
  params_->keep_tokens = static_cast<int32_t>(list.size());
  const std::vector<int> newline = tokenize_7b("\n", add_bos);
  if (first && !list.empty()) {
    const uint32_t keep = static_cast<uint32_t>(ctx->n_ctx - kClipReserve);
    if (keep < list.size()) {
      list.resize(keep);
      const std::vector<int> tail = tokenize_7b("\xE3\x80\x82\n[|AI|]:", false);
      list.insert(list.end(), tail.begin(), tail.end());
    }
    if (!tokens_.empty() && tokens_.back() == llm_token_eos()) {
      // Without a newline token the end-of-sequence token is simply not fed again.
      if (newline.empty())
        tokens_.pop_back();
      else
        tokens_.back() = newline.front();
    }
    tokens_.insert(tokens_.end(), list.begin(), list.end());
    token_window_.insert(token_window_.end(), list.begin(), list.end());
    const size_t size = static_cast<size_t>(std::max(ctx->n_ctx, 0));
    if (token_window_.size() > size) token_window_.erase(token_window_.begin(), token_window_.end() - size);
  }

  QEL_LOGD("input words");
  const int n = static_cast<int>(tokens_.size());
  if (n == 0 || mtk_apu_model_eval_7b(ctx, tokens_, {1, n}, ctx->logits.data()) != 0) {
    QEL_LOGD("LLM_eval_internal failed");
    return LLM_EVAL_FAILED;
  }
  n_past_ += n;
  tokens_.clear();

  QEL_LOGD("LLM_sample_top_p_top_k");
  const uint32_t sample_start = timing_clock_us();
  const int width = sample_row_width(static_cast<int>(ctx->logits.size()), vocab_size(ctx->tokenizer));
  const int window = std::min(n_past_, static_cast<int32_t>(token_window_.size()));
  const int id = llm_sample_top_k_top_p_internal_v2<half>(width, ctx->logits.data(), token_window_, window,
                                                          params_->top_k, params_->top_p, params_->temperature,
                                                          params_->repeat_penalty, ctx->rng);
  record_sample(ctx->timing.t, sample_start, timing_clock_us());
  slide_token_window(id, &token_window_);
  tokens_.push_back(id);

  QEL_LOGD("output token to str");
  append_token_text(ctx->tokenizer, id, &ctx->pending_text);
  if (pending_text_ready(ctx->pending_text)) {
    out = remove_illegal_utf8_chars(ctx->pending_text);
    ctx->pending_text.clear();
    set_inquery(0);
  }
  QEL_LOGD("%s: excute success\n", "eval");
  return LLM_SUCCESS;
}

int APUBackend7B::forward(std::string prompt, bool add_bos, Callback callback, void* user) {
  if (!ctx_) return LLM_NOT_INITIALISED;
  set_inquery(1);
  if (is_interrupt()) return LLM_INTERRUPTED;
  std::string piece;
  int32_t counter = -1;
  bool interrupted = false;
  for (;;) {
    counter_ = counter;
    if (piece.find(kEndOfText) != std::string::npos) break;
    if (counter >= params_->max_output_tokens) break;
    const bool first = counter == -1;
    const int rc = eval(prompt, piece, first, first && add_bos);
    if (rc == LLM_INTERRUPTED) {
      interrupted = true;
      break;
    }
    if (rc != LLM_SUCCESS) {
      QEL_LOGE("LLM eval failed %d\n", rc);
      return rc;
    }
    if (first) piece.erase(0, piece.find_first_not_of(' ') == std::string::npos ? piece.size()
                                                                                 : piece.find_first_not_of(' '));
    // An empty callback is skipped rather than called.
    if (callback) callback(piece, user);
    counter = counter_ + 1;
  }
  if (piece.find(kEndOfText) != std::string::npos || counter >= params_->max_output_tokens) set_inquery(0);
  if (interrupted) return LLM_INTERRUPTED;
  counter_ = -1;
  return LLM_SUCCESS;
}

int APUBackend7B::llm_reset() {
  QEL_LOGD("reset llm status");
  if (!ctx_) return LLM_SUCCESS;
  ctx_->kv_offset = 0;
  ctx_->total_tokens = 0;
  ctx_->prefill_pending = 1;
  counter_ = -1;
  n_past_ = 0;
  set_inquery(0);
  llm_continue();
  tokens_.clear();
  ctx_->pending_text.clear();
  free_graph_7b(ctx_.get(), kDecode0);
  free_graph_7b(ctx_.get(), kDecode1);
  reset_timings(ctx_->timing.t);
  ctx_->timing.model_eval_us = 0;
  std::fill(token_window_.begin(), token_window_.end(), 0);
  return LLM_SUCCESS;
}

int APUBackend7B::llm_reset(const llm_params&) { return LLM_SUCCESS; }

int APUBackend7B::reload_graphs(const char* directory) {
  for (int slot = 0; slot < kGraphCount7b; ++slot) free_graph_7b(ctx_.get(), slot);
  return mtk_apu_load_model_dla_7b(ctx_.get(), directory);
}

int APUBackend7B::config_default(const char*) {
  QEL_LOGD("lora config_default status");
  if (!ctx_) return LLM_NOT_INITIALISED;
  llm_reset();
  // The model's own graphs take no adapter inputs: an active adapter goes as release_lora drops it.
  drop_adapter();
  return reload_graphs(ctx_->model_dir.c_str());
}

int APUBackend7B::print_timing() {
  if (!ctx_) return LLM_NOT_INITIALISED;
  const llm_timings& t = ctx_->timing.t;
  write_timing_lines(stdout, t);
  const int runs = std::max(t.eval_runs, 1);
  std::printf("     model eval time = %8.2f ms / %5d runs   (%8.2f ms per run)\n",
              ctx_->timing.model_eval_us * 0.001, runs, ctx_->timing.model_eval_us * 0.001 / runs);
  std::printf("       total time = %8.2f ms\n",
              static_cast<uint32_t>(timing_clock_us() - static_cast<uint32_t>(t.start_us)) / 1000.0);
  std::fflush(stdout);
  return LLM_SUCCESS;
}

double APUBackend7B::input_tokens_per_second() { return ctx_ ? prompt_tokens_per_second(ctx_->timing.t) : 0.0; }
double APUBackend7B::output_tokens_per_second() {
  return ctx_ ? generated_tokens_per_second(ctx_->timing.t) : 0.0;
}
double APUBackend7B::first_token_cost_time() { return ctx_ ? first_token_time_ms(ctx_->timing.t) : 0.0; }

int APUBackend7B::release() {
  QEL_LOGD("%s: start release\n", "release");
  if (!ctx_) return LLM_SUCCESS;
  tokenizer_release(&ctx_->tokenizer);
  ctx_.reset();  // the context frees its buffers, then the allocator, then its graphs
  params_.reset();
  tokens_.clear();
  token_window_.clear();
  n_past_ = 0;
  counter_ = -1;
  QEL_LOGD("%s: release success\n", "release");
  return LLM_SUCCESS;
}

}  // namespace qel
