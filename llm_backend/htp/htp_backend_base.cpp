/*
 * Runs generation for the HTP backends. Each host entry point runs its work inside guard_entry,
 * which supplies a fallback code. eval_step clips the first prompt of a request to prompt_limit
 * and adds it to the pending tokens and the last-tokens window. model_step then runs the pending
 * tokens at n_past_, and sample_next_token picks a token from the logits with the help of that
 * window. The sampled token becomes the only pending input of the next step, and its text builds
 * up until it is ready to hand out. forward_steps repeats eval, using counter_ to count steps,
 * where -1 marks a new request. The inquiry and interrupt flags sit under the context mutex so
 * other threads can touch them.
 */
#include "llm_backend/htp/htp_backend_base.h"

#include <algorithm>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/pending_text.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/sampler.h"
#include "llm_backend/htp/htp_env.h"
#include "qel_base.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace qel {

namespace {

// The text written in place of the end-of-sequence token; forward stops once a piece contains it.
const char kEndOfText[] = "[end of text]";
const auto kPromptHandling = static_cast<Prompt_Handing>(7);

bool has_end_of_text(const std::string& text) { return text.find(kEndOfText) != std::string::npos; }

std::string text_of(void* tokenizer, int id) {
  std::string text;
  token_to_str(tokenizer, id, text);
  return text;
}

}  // namespace

HTPBackendBase::~HTPBackendBase() {
  // A backend that never got a context or the environment skips release.
  if (ctx_ || env_started_) release();
}

void HTPBackendBase::config(const llm_params& params) {
  // guard_entry catches exceptions from configure; the 0 it returns is discarded, because config
  // returns nothing.
  guard_entry("config", 0, [&] {
    configure(params);
    return 0;
  });
}

int HTPBackendBase::init() {
  return guard_entry("init", static_cast<int>(LLM_FAILURE), [this] { return initialise(); });
}

int HTPBackendBase::init_base(const llm_params& params) {
  // Not config then init: a config that fails must not leave init to load the earlier parameters.
  return guard_entry("init_base", static_cast<int>(LLM_FAILURE), [&] {
    configure(params);
    return initialise();
  });
}

bool HTPBackendBase::start_env() {
  // Anything but 1 is a failure. env_started_ is set only on success, so release never drops an
  // environment user this backend did not add.
  if (nolk_htp_init_env() != 1) {
    QEL_LOGE("failed to init qnn env");
    return false;
  }
  env_started_ = true;
  return true;
}

void HTPBackendBase::drop_earlier_init() {
  // The context is freed while the environment is still up, in the same order release uses.
  ctx_.reset();
  if (env_started_) nolk_htp_deinit_env();
  env_started_ = false;
  tokens_.clear();
  n_past_ = 0;
  // -1 makes the next forward start a new request.
  counter_ = -1;
}

void HTPBackendBase::adopt_context(std::unique_ptr<htp_llm_context> ctx) {
  // The seed is read as unsigned 32-bit, so a seed of -1 seeds the generator with 4294967295.
  ctx->rng.seed(static_cast<std::mt19937::result_type>(static_cast<uint32_t>(params_->seed)));
  // The window starts as n_ctx zeros. A negative n_ctx leaves it empty, and then eval_step skips
  // the per-step shift.
  token_window_.assign(static_cast<size_t>(std::max(ctx->n_ctx, 0)), 0);
  ctx_ = std::move(ctx);
}

int HTPBackendBase::llm_inquery() {
  if (!ctx_) return 0;
  // The flags are read and written under the context mutex, because another thread may interrupt
  // while forward runs. Without a context, the readers report 0 or false.
  std::lock_guard<std::mutex> lock(ctx_->mutex);
  return inquery_;
}

void HTPBackendBase::llm_interrupt() {
  if (!ctx_) return;
  std::lock_guard<std::mutex> lock(ctx_->mutex);
  // The flag stays set until llm_continue or a reset clears it; until then each eval returns
  // LLM_INTERRUPTED before doing any work.
  interrupt_ = true;
}

void HTPBackendBase::llm_continue() {
  if (!ctx_) return;
  std::lock_guard<std::mutex> lock(ctx_->mutex);
  interrupt_ = false;
}

void HTPBackendBase::set_inquery(int value) {
  if (!ctx_) return;
  std::lock_guard<std::mutex> lock(ctx_->mutex);
  inquery_ = value;
}

bool HTPBackendBase::is_interrupt() {
  if (!ctx_) return false;
  std::lock_guard<std::mutex> lock(ctx_->mutex);
  return interrupt_;
}

void HTPBackendBase::trace_pending() {
  const int prio = variant_.trace_prio;
  // Returns early when the priority is off, which avoids turning every token into text.
  if (!log_enabled(prio)) return;
  QEL_LOG_PRIO(prio, QEL_TAG, "%s: input words, %d", "eval", static_cast<int>(tokens_.size()));
  std::string joined;
  for (int id : tokens_) {
    const std::string text = text_of(ctx_->tokenizer, id);
    QEL_LOG_PRIO(prio, QEL_TAG, "%s: %6d '%s'\n", "eval", id, text.c_str());
    joined += text;
  }
  QEL_LOG_PRIO(prio, QEL_TAG, "%s", joined.c_str());
}

int HTPBackendBase::model_step() {
  htp_llm_context& ctx = *ctx_;
  const char* op = variant_.model_eval_op;
  const int n_tokens = static_cast<int>(tokens_.size());
  const int32_t ctx_len = context_length();
  if (n_tokens > ctx_len) {
    QEL_LOGE("%s: input length(%d) exceeds max prompt length(%d)", op, n_tokens, ctx_len);
    return LLM_EVAL_FAILED;
  }
  // Once n_past_ reaches the context length, no further step runs until a reset sets n_past_ back
  // to 0.
  if (n_past_ >= ctx_len) {
    QEL_LOGE("%s: n_past(%d) reaches max-output-length(%d)", op, n_past_, ctx_len);
    return LLM_EVAL_FAILED;
  }
  // Sampling after a step without input would read the logits of an earlier step.
  if (n_tokens < 1) {
    QEL_LOGE("%s: no input tokens", op);
    return LLM_EVAL_FAILED;
  }
  const uint32_t start = timing_clock_us();
  ctx.logits.resize(static_cast<size_t>(ctx.logits_width));
  // The first step after init or a reset runs the prompt pass and every later step runs the decode
  // pass. The same status also selects the logits tensor used below.
  const Status status = ctx.first_eval_done ? kDecodePass : kPromptPass;
  ctx.model->set_status(status);
  if (ctx.model->run(tokens_.data(), n_past_, n_tokens) != 1) {
    QEL_LOGE("%s: llama_context->run_inference failed", op);
    return LLM_EVAL_FAILED;
  }
  if (ctx.model->get_dequant_logits(static_cast<unsigned>(status), ctx.logits.data(), n_tokens, ctx.logits.size()) !=
      1) {
    QEL_LOGE("%s: llama_context get-dequant-logits failed", op);
    return LLM_EVAL_FAILED;
  }
  record_eval(ctx.timing, n_tokens, start, timing_clock_us());
  // The row the model wrote may be narrower than the logits buffer; the sampler reads no further.
  const auto& rows = ctx.model->roles.logits_tensors;
  const size_t index = static_cast<size_t>(status);
  row_width_ = ctx.logits_width;
  if (index < rows.size()) {
    // For example, with dims[2] = 1 and dims[3] = 32000, the sampler reads 32000 logits instead of
    // 100096. A status beyond the tensor list keeps the full buffer width.
    const int64_t written = int64_t{rows[index].dims[2]} * rows[index].dims[3];
    row_width_ = static_cast<int32_t>(std::min<int64_t>(row_width_, written));
  }
  return LLM_SUCCESS;
}

int HTPBackendBase::sample_next_token() {
  htp_llm_context& ctx = *ctx_;
  QEL_LOG_PRIO(variant_.trace_prio, QEL_TAG, "LLM_sample_top_p_top_k");
  const uint32_t start = timing_clock_us();
  const llm_params_record& p = *params_;
  const int id = llm_sample_top_k_top_p_internal_v2<float>(
      sample_row_width(row_width_, ctx.n_vocab), ctx.logits.data(), token_window_, n_past_,
      static_cast<int>(static_cast<float>(p.top_k)), p.top_p, p.temperature, p.repeat_penalty, ctx.rng);
  record_sample(ctx.timing, start, timing_clock_us());
  return id;
}

int HTPBackendBase::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  return guard_entry("eval", static_cast<int>(LLM_EVAL_FAILED),
                      [&] { return eval_step(prompt, out, first, add_bos); });
}

int HTPBackendBase::eval_step(const std::string& prompt, std::string& out, bool first, bool add_bos) {
  QEL_LOGD("%s: eval\n", "eval");
  // Returns before the inquiry flag is touched.
  if (!ctx_) return LLM_NOT_INITIALISED;
  // Marks a request as in progress. The flag returns to 0 only when text is handed out, when
  // forward finishes or on a reset; an interrupted call leaves it at 1.
  set_inquery(1);
  if (is_interrupt()) return LLM_INTERRUPTED;
  // A step whose text is not ready yet returns an empty out.
  out.clear();
  htp_llm_context& ctx = *ctx_;

  const uint32_t start = timing_clock_us();
  std::vector<int> tokens;
  // Only the first step of a request tokenizes; later steps feed just the token sampled by the
  // step before.
  if (first) {
    tokens = tokenize(ctx.tokenizer, prompt, add_bos, kPromptHandling);
    QEL_LOGD("%s: tokenize(prompt) output length: %d", "eval", static_cast<int>(tokens.size()));
  }
  // Recorded on every step, including steps that tokenized nothing.
  record_tokenize(ctx.timing, start, timing_clock_us());
  const std::vector<int> newline = tokenize(ctx.tokenizer, "\n", add_bos, kPromptHandling);

  if (first && !tokens.empty()) {
    const int64_t limit = prompt_limit();
    // Compared as unsigned: a negative limit never clips.
    if (static_cast<uint64_t>(tokens.size()) > static_cast<uint64_t>(limit)) {
      tokens.resize(static_cast<size_t>(limit));
      const std::vector<int> tail = tokenize(ctx.tokenizer, variant_.clip_tail, false, kPromptHandling);
      tokens.insert(tokens.end(), tail.begin(), tail.end());
      // The 7B backend ignores this call.
      on_prompt_clipped(tokens.size());
      if (log_enabled(variant_.trace_prio)) {
        std::string clipped;
        for (int id : tokens) clipped += text_of(ctx.tokenizer, id);
        QEL_LOG_PRIO(variant_.trace_prio, QEL_TAG, "%s: cliped input: %s", "eval", clipped.c_str());
      }
    }
    // The token that ended the previous answer is fed as a newline; without a newline token it is dropped.
    if (!tokens_.empty() && tokens_.back() == llm_token_eos()) {
      if (newline.empty()) {
        tokens_.pop_back();
      } else {
        tokens_.back() = newline.front();
      }
    }
    // The model step below runs this in one pass: the token left over from the last answer, or the
    // newline that replaced it, followed by the prompt.
    tokens_.insert(tokens_.end(), tokens.begin(), tokens.end());
    // The window keeps its length: the oldest entries make room for the prompt.
    const size_t window = token_window_.size();
    token_window_.insert(token_window_.end(), tokens.begin(), tokens.end());
    // For example, a 1024-entry window given a 10-token prompt grows to 1034 entries and then
    // drops its first 10.
    token_window_.erase(token_window_.begin(), token_window_.end() - static_cast<std::ptrdiff_t>(window));
  }

  trace_pending();
  QEL_LOGD("%s: LLM eval", "eval");
  // Counted before the step, so n_past_ grows by exactly the number of tokens fed.
  const int n_tokens = static_cast<int>(tokens_.size());
  if (model_step() != LLM_SUCCESS) return LLM_EVAL_FAILED;
  ctx.first_eval_done = 1;
  n_past_ += n_tokens;
  // The pending tokens are cleared, and the sampled token pushed below becomes the next step's
  // input.
  tokens_.clear();

  const int id = sample_next_token();
  // The window keeps its length: the oldest entry leaves and the new token enters.
  if (!token_window_.empty()) {
    token_window_.erase(token_window_.begin());
    token_window_.push_back(id);
  }
  tokens_.push_back(id);
  QEL_LOG_PRIO(variant_.trace_prio, QEL_TAG, "%s: sample result: %d", "eval", id);
  QEL_LOG_PRIO(variant_.trace_prio, QEL_TAG, "output token to str");
  // tokens_ holds only the sampled token here; an end-of-sequence token adds the end-of-text
  // marker in place of its text.
  for (int token : tokens_) ctx.pending_text += token == llm_token_eos() ? kEndOfText : text_of(ctx.tokenizer, token);
  // Until pending_text_ready accepts the text, it keeps building up across steps.
  if (pending_text_ready(ctx.pending_text)) {
    out = remove_illegal_utf8_chars(ctx.pending_text);
    ctx.pending_text.clear();
    set_inquery(0);
  }
  QEL_LOGD("%s: excute success\n", "eval");
  return LLM_SUCCESS;
}

int HTPBackendBase::forward(std::string prompt, bool add_bos, Callback callback, void* user) {
  return guard_entry("forward", static_cast<int>(LLM_EVAL_FAILED),
                      [&] { return forward_steps(prompt, add_bos, callback, user); });
}

int HTPBackendBase::forward_steps(const std::string& prompt, bool add_bos, const Callback& callback, void* user) {
  if (!ctx_) return LLM_NOT_INITIALISED;
  set_inquery(1);
  if (is_interrupt()) return LLM_INTERRUPTED;
  std::string piece;
  int result = LLM_SUCCESS;
  // counter_ begins at -1, so with an output limit of 512 the loop runs eval 513 times before it
  // stops without an end of text.
  while (!has_end_of_text(piece) && counter_ < output_limit()) {
    const bool first = counter_ == -1;
    result = eval(prompt, piece, first, first && add_bos);
    if (result != LLM_SUCCESS) break;
    // Only the first piece loses its leading spaces. An all-space piece makes find_first_not_of
    // return npos, which is clamped to the size, so the piece becomes empty.
    if (first) piece.erase(0, std::min(piece.find_first_not_of(' '), piece.size()));
    // An empty callback is skipped: calling it would throw across the host's interface.
    if (callback) callback(piece, user);
    ++counter_;
  }
  // The inquiry flag stays at 1 for a request that was interrupted or failed.
  if (has_end_of_text(piece) || counter_ >= output_limit()) set_inquery(0);
  if (result == LLM_SUCCESS) {
    // tokens_ keeps the last sampled token. When that token is the end-of-sequence token, the next
    // request's eval replaces it with a newline.
    counter_ = -1;
    return LLM_SUCCESS;
  }
  // An interrupted or failed request keeps its count: the next forward continues it.
  if (result != LLM_INTERRUPTED) QEL_LOGE("LLM eval failed %d\n", result);
  return result;
}

void HTPBackendBase::reset_state() {
  // Called only with a context present.
  htp_llm_context& ctx = *ctx_;
  ctx.first_eval_done = 0;
  ctx.model->reset_thread_pool();
  // The zero-copy windows and io registrations return to their state after loading, so the next
  // conversation's prompt pass writes and reads where its decode steps will.
  ctx.model->reset_model_tensors();
  ctx.model->set_status(kPromptPass);
  counter_ = -1;
  n_past_ = 0;
  set_inquery(0);
  // Clears an interrupt so the next request can run.
  llm_continue();
  tokens_.clear();
  ctx.pending_text.clear();
  // The window is zeroed but keeps its length.
  std::fill(token_window_.begin(), token_window_.end(), 0);
  reset_timings(ctx.timing);
}

int HTPBackendBase::llm_reset() {
  QEL_LOGD("reset llm status");
  return guard_entry("llm_reset", static_cast<int>(LLM_FAILURE), [this] {
    if (ctx_) reset_state();
    return static_cast<int>(LLM_SUCCESS);
  });
}

int HTPBackendBase::llm_reset(const llm_params& params) {
  QEL_LOGD("%s", variant_.reset_with_params_message);
  // Only the sampling settings and power_level are taken. power_level is read only by
  // htp_builtin_context_config, so it matters only at the next init.
  if (params_) {
    params_->top_k = params.top_k;
    params_->top_p = params.top_p;
    params_->temperature = params.temperature;
    params_->repeat_penalty = params.repeat_penalty;
    params_->power_level = params.power_level;
  }
  return guard_entry("llm_reset", static_cast<int>(LLM_FAILURE), [this] {
    if (ctx_) reset_state();
    return static_cast<int>(LLM_SUCCESS);
  });
}

int HTPBackendBase::release() {
  QEL_LOGD("%s: start release\n", "release");
  ctx_.reset();  // the model context, then the cache, then the tokenizer
  n_past_ = 0;
  counter_ = -1;
  tokens_.clear();
  token_window_.clear();
  // Once the parameters are gone, a later init fails with "no parameters" until config runs again.
  params_.reset();
  if (env_started_) nolk_htp_deinit_env();
  env_started_ = false;
  QEL_LOGD("%s: release success\n", "release");
  return LLM_SUCCESS;
}

int HTPBackendBase::print_timing() {
  if (!ctx_) return LLM_NOT_INITIALISED;
  return print_timing_report(ctx_->timing);
}

// Each timing reader gives 0 when there is no context.
double HTPBackendBase::input_tokens_per_second() { return ctx_ ? prompt_tokens_per_second(ctx_->timing) : 0.0; }
double HTPBackendBase::output_tokens_per_second() {
  return ctx_ ? generated_tokens_per_second(ctx_->timing) : 0.0;
}
double HTPBackendBase::first_token_cost_time() { return ctx_ ? first_token_time_ms(ctx_->timing) : 0.0; }
int HTPBackendBase::is_llm_env_meet() {
  // Gives 0 when the runtime library opens and -100 when it does not; a caught exception returns
  // LLM_ENV_NOT_MET.
  return guard_entry("is_llm_env_meet", static_cast<int>(LLM_ENV_NOT_MET), [] { return is_llm_7b_qnn_env_meet(); });
}

}  // namespace qel
