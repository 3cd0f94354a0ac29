/*
 * Entry points of the 1B backend over the frame. init builds a context, loads the model files,
 * starts the tokenizer and installs the context. eval takes the prompt's tokens through the
 * frame's window, runs them from n_past_, samples and hands out text. llm_reset returns to an
 * empty sequence. Each body runs through guard_entry with its name and a failure code.
 */
#include "llm_backend/apu/apu_1b_backend.h"

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_sampled_token.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/apu_tokenizer_param.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"
#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {
namespace {

// The 1B hands out its text only when it is exactly the end-of-text marker or ends on a complete
// character.
bool end_of_text_or_complete(const std::string& pending) {
  return pending == kEndOfText || isCompleteUTF8Char(pending.c_str());
}

}  // namespace

APUBackend1B::APUBackend1B() : APUBackendFrame(0) {}

APUBackend1B::~APUBackend1B() = default;

void APUBackend1B::config(const llm_params& params) { APUBackendFrame::config(params); }

int APUBackend1B::init() {
  // The context is owned here until install_context takes it; an earlier return leaves it in this
  // pointer, which the second lambda passes to discard_context.
  std::unique_ptr<apu_llm_context_1b> ctx;
  return guard_entry(
      "init", LLM_FAILURE,
      [&]() -> int {
        if (!init_has_record()) return LLM_FAILURE;
        ctx.reset(new apu_llm_context_1b);
        const std::string& dir = params_->model_dir;
        // These copies must come before the load, which sizes its buffers from c, loads graphs at
        // power_level and binds the library from npu_library_path. constants_ is read only here,
        // so use_model_constants takes effect from the next init.
        ctx->c = constants_;
        ctx->power_level = params_->power_level;
        ctx->npu_library_path = params_->npu_library_path;
        if (mtk_apu_load_model_1b(ctx.get(), (dir + "/llama_1b_decoder_32t_dma.dla").c_str(),
                                  (dir + "/llama_1b_decoder_dma.dla").c_str(),
                                  (dir + "/1b_embedding.bin").c_str()) != 0) {
          QEL_LOGE("failed to load model");
          return LLM_FAILURE;
        }
        if (tokenizer_init(&ctx->tokenizer, 1, llama_tokenizer_param(dir + "/llama_vocab.bin")) != 0)
          return LLM_FAILURE;
        // The window shift keeps the conversation inside n_ctx, which must fit the cache.
        start_context(ctx.get(), kCacheLen1b);
        // One zeroed half per vocabulary entry; each eval writes the last token's row here for
        // sample_next.
        ctx->logits.assign(ctx->c.vocab_size, static_cast<half>(0.0f));
        install_context(std::move(ctx));
        return LLM_SUCCESS;
      },
      [&] { discard_context(&ctx); });
}

int APUBackend1B::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  return guard_entry("eval", LLM_EVAL_FAILED, [&]() -> int {
    QEL_LOGD("%s: eval\n", "eval");
    if (!ctx_) return LLM_NOT_INITIALISED;
    out.clear();
    apu_llm_context_1b* ctx = ctx_.get();
    bool shifted = false;
    const int taken = take_windowed_prompt(prompt, first, add_bos, &shifted);
    if (taken != LLM_SUCCESS) return taken;
    // The model cannot drop positions from its cache, so it starts over with a prefill of the shifted list.
    if (shifted) ctx->prefill_pending = 1;

    QEL_LOGD("input words");
    const int n = static_cast<int>(tokens_.size());
    // The shape is {1, n} with n_past_ as the position: the model refuses with 4 when n_past_ + n
    // exceeds kCacheLen1b, and it prefills the whole list when prefill_pending is set.
    const bool ran =
        mtk_apu_model_eval_1b(ctx, tokens_, {1, n}, ctx->logits.data(), static_cast<int>(sizeof(int)), n_past_) == 0;
    const int settled = settle_model_run(ran);
    if (settled != LLM_SUCCESS) return settled;

    sample_next(ctx->logits, n_past_);
    release_text(out, end_of_text_or_complete);
    QEL_LOGD("%s: excute success\n", "eval");
    return LLM_SUCCESS;
  });
}

int APUBackend1B::llm_reset() {
  return guard_entry("llm_reset", LLM_FAILURE, [&]() -> int {
    QEL_LOGD("reset llm status");
    if (!ctx_) return LLM_SUCCESS;
    ctx_->prefill_pending = 1;
    forget_conversation();
    // The prompt graph is left alone: a completed prefill has already released it, and the next
    // prefill loads it again.
    release_graph(&ctx_->graphs[1]);  // the decode graph
    reset_timings(ctx_->timing);
    return LLM_SUCCESS;
  });
}

int APUBackend1B::print_timing() {
  return guard_entry("print_timing", LLM_FAILURE, [&]() -> int {
    if (!ctx_) return LLM_NOT_INITIALISED;
    return print_timing_report(ctx_->timing);
  });
}

double APUBackend1B::input_tokens_per_second() { return APUBackendFrame::input_tokens_per_second(); }
double APUBackend1B::output_tokens_per_second() { return APUBackendFrame::output_tokens_per_second(); }
double APUBackend1B::first_token_cost_time() { return APUBackendFrame::first_token_cost_time(); }

int APUBackend1B::release() { return APUBackendFrame::release(); }

}  // namespace qel
