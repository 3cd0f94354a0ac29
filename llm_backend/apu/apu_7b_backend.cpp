/*
 * Runs the 7B backend's entry points on top of the model context functions, each inside
 * guard_entry with its own failure code. init builds a fresh context from the parameters, model
 * and tokenizer and installs it only after every step succeeds. eval tokenizes and clips the first
 * prompt, appends it to the conversation tokens and the sliding token window, runs the model and
 * samples the next token. Reset and adapter changes work through the context's graph slots.
 */
#include "llm_backend/apu/apu_7b_backend.h"

#include <algorithm>
#include <cstdio>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_tokenizer_param.h"
#include "llm_backend/common/pending_text.h"
#include "llm_backend/common/qel_log.h"
#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {
namespace {

// Positions kept free for the answer when a long prompt is clipped.
constexpr int32_t kClipReserve = 300;

}  // namespace

LLMBackend* APUBackendCreator::create() const { return new_backend<APUBackend7B>(); }

APUBackend7B::APUBackend7B() : APUStreamingBackend(kApuRecordFields, StreamingRules{false, true}) {}

int APUBackend7B::init() {
  // The context is installed only at the end, so a failed step never leaves a half-loaded one
  // behind; the last lambda handed to guard_entry discards it.
  std::unique_ptr<apu_llm_context_7b> ctx;
  return guard_entry(
      "init", LLM_FAILURE,
      [&]() -> int {
        if (!init_has_record()) return LLM_FAILURE;
        ctx.reset(new apu_llm_context_7b);
        ctx->power_level = params_->power_level;
        ctx->npu_library_path = params_->npu_library_path;
        ctx->model_dir = params_->model_dir;
        const std::string embedding = ctx->model_dir + "/7b_sorvu_embedding.bin";
        // Both loaders return true on failure, and short-circuiting loads the model only after the
        // parameter file is read and checked, since every size comes from it.
        if (load_model_param_7b(ctx.get(), ctx->model_dir) || mtk_apu_load_model_7b(ctx.get(), embedding.c_str())) {
          QEL_LOGE("failed to load model");
          return LLM_FAILURE;
        }
        if (tokenizer_init(&ctx->tokenizer, 1, chat_tokenizer_param(ctx->model_dir + "/llama7b_5w_vocab.bin")) != 0)
          return LLM_FAILURE;
        // Prompts are clipped to n_ctx and must then fit the model's cache.
        start_context(ctx.get(), ctx->param.max_cache_len);
        install_context(std::move(ctx));
        return LLM_SUCCESS;
      },
      [&] { discard_context(&ctx); });
}

int APUBackend7B::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  return guard_entry("eval", LLM_EVAL_FAILED, [&]() -> int {
    const int begun = begin_eval(out);
    if (begun != LLM_SUCCESS) return begun;
    apu_llm_context_7b* ctx = ctx_.get();

    std::vector<int> list;
    if (first) {
      const uint32_t start = timing_clock_us();
      list = tokenize_text(prompt, add_bos);
      record_tokenize(ctx->timing.t, start, timing_clock_us());
    }
    params_->keep_tokens = std::min(params_->keep_tokens, static_cast<int32_t>(list.size()));
    const std::vector<int> newline = tokenize_text("\n", add_bos);
    if (first && !list.empty()) {
      // In 64 bits: the host's n_ctx is not range-checked. A negative room never clips.
      const int64_t keep = int64_t{ctx->n_ctx} - kClipReserve;
      // Example: n_ctx 2048 keeps 1748 tokens, so a 2000-token prompt is cut to 1748 and the fixed
      // tail tokens are appended, while a 1500-token prompt stays whole.
      if (keep >= 0 && static_cast<uint64_t>(keep) < list.size()) {
        list.resize(static_cast<size_t>(keep));
        const std::vector<int> tail = tokenize_text("\xE3\x80\x82\n[|AI|]:", false);
        list.insert(list.end(), tail.begin(), tail.end());
      }
      // A previous reply that ended in end-of-sequence has that token turned into a newline token
      // before the new prompt is appended.
      if (!tokens_.empty() && tokens_.back() == llm_token_eos()) {
        // Without a newline token the end-of-sequence token is simply not fed again.
        if (newline.empty())
          tokens_.pop_back();
        else
          tokens_.back() = newline.front();
      }
      tokens_.insert(tokens_.end(), list.begin(), list.end());
      token_window_.insert(token_window_.end(), list.begin(), list.end());
      // token_window_ keeps only the last n_ctx tokens: with n_ctx 4 and 6 tokens held, the first
      // 2 are erased, and a negative n_ctx counts as 0.
      const size_t size = static_cast<size_t>(std::max(ctx->n_ctx, 0));
      if (token_window_.size() > size) token_window_.erase(token_window_.begin(), token_window_.end() - size);
    }

    QEL_LOGD("input words");
    const int n = static_cast<int>(tokens_.size());
    // An empty token list counts as a failed run and the model is not called; settle_model_run
    // turns the outcome into the return code.
    const bool ran = n != 0 && mtk_apu_model_eval_7b(ctx, tokens_, {1, n}, ctx->logits.data()) == 0;
    const int settled = settle_model_run(ran);
    if (settled != LLM_SUCCESS) return settled;

    sample_next(ctx->logits, std::min(n_past_, static_cast<int32_t>(token_window_.size())));
    hand_out_text(out, pending_text_ready);
    QEL_LOGD("%s: excute success\n", "eval");
    return LLM_SUCCESS;
  });
}

int APUBackend7B::llm_reset() {
  return guard_entry("llm_reset", LLM_FAILURE, [&]() -> int {
    QEL_LOGD("reset llm status");
    if (!ctx_) return LLM_SUCCESS;
    ctx_->kv_offset = 0;
    ctx_->total_tokens = 0;
    ctx_->prefill_pending = 1;
    reset_conversation();
    // Only the decode graphs are freed here; decode_step loads them again from the stored graph
    // paths when it next needs them.
    free_graph_7b(ctx_.get(), kDecode0);
    free_graph_7b(ctx_.get(), kDecode1);
    reset_timings(ctx_->timing.t);
    ctx_->timing.model_eval_us = 0;
    return LLM_SUCCESS;
  });
}

int APUBackend7B::reload_graphs(const char* directory) {
  // Freeing all four slots first means no old graph stays loaded, and the stored graph paths
  // change too, so later lazy reloads read from `directory`.
  for (int slot = 0; slot < kGraphCount7b; ++slot) free_graph_7b(ctx_.get(), slot);
  return mtk_apu_load_model_dla_7b(ctx_.get(), directory);
}

int APUBackend7B::config_default(const char*) {
  return guard_entry("config_default", LLM_FAILURE, [&]() -> int {
    QEL_LOGD("lora config_default status");
    if (!ctx_) return LLM_NOT_INITIALISED;
    llm_reset();
    // The model's own graphs take no adapter inputs: an active adapter goes as release_lora drops it.
    drop_adapter();
    return reload_graphs(ctx_->model_dir.c_str());
  });
}

int APUBackend7B::print_timing() {
  return guard_entry("print_timing", LLM_FAILURE, [&]() -> int {
    if (!ctx_) return LLM_NOT_INITIALISED;
    const llm_timings& t = ctx_->timing.t;
    write_timing_lines(stdout, t);
    // Clamped to 1, so with no runs yet the per-run figure divides by 1, not 0.
    const int runs = std::max(t.eval_runs, 1);
    std::printf("     model eval time = %8.2f ms / %5d runs   (%8.2f ms per run)\n",
                ctx_->timing.model_eval_us * 0.001, runs, ctx_->timing.model_eval_us * 0.001 / runs);
    // Both clock values are 32-bit microseconds, so the difference is taken modulo 2^32 and
    // survives one wrap of the clock.
    std::printf("       total time = %8.2f ms\n",
                static_cast<uint32_t>(timing_clock_us() - static_cast<uint32_t>(t.start_us)) / 1000.0);
    std::fflush(stdout);
    return LLM_SUCCESS;
  });
}

}  // namespace qel
