/*
 * Runs the operations of the APU 3B backend. Each host entry point goes through guard_entry with
 * the error code to answer and hands the work to a private body. init builds a context from the
 * stored record: worker pool, model configuration from JSON or binary, evaluation strategy, model
 * and tokenizer. destroy_context takes these down with dependants first. forward loops over eval,
 * which tokenizes and clips the prompt on the first step, runs one prefill and then decodes, and
 * turns tokens into text that is handed out piece by piece. The in-query, interrupt and
 * has-context flags shared with other host threads are touched only under lock_flags.
 */
#include "llm_backend/apu/apu_3b_backend.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_tokenizer_param.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/pending_text.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/thread_start.h"
#include "qel_base.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace qel {

// Both start at 300. Each init overwrites output_reserve with its record's max_output_tokens. In
// this file max_output_len is assigned only where eval_step clips a prompt, so a clip lowers the
// limit for every later answer.
std::atomic<int32_t> output_reserve{300};
std::atomic<int32_t> max_output_len{300};

namespace {

// Tokenized without a start token and appended to a clipped prompt, whose own ending was cut off.
const char kAiTag[] = "[|AI|]:";
// The prompt-handling mode passed to every tokenize call in this file.
const auto kPromptHandling = static_cast<Prompt_Handing>(7);

// Wall-clock microseconds used for the tokenize timing: seconds times 1,000,000 plus nanoseconds
// divided by 1000.
int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// Null handles are skipped, and each loaded one goes to the NPU deinit by its address.
void free_model_graphs(apu_llm_context_3b& ctx) {
  for (void*& graph : ctx.graphs)
    if (graph != nullptr) nolk_npu_deinit_common(&graph);
}

// Each buffer is unmapped before it is closed. The per-module sizes are dropped with the buffers,
// so the next adapter start assigns them afresh.
void free_lora_buffers(apu_llm_context_3b& ctx) {
  for (auto& half : ctx.lora_buffers)
    for (auto& buffer : half) {
      buffer->unmap();
      buffer->close();
    }
  ctx.lora_buffers.clear();
  ctx.lora_buffer_sizes.clear();
}

// The creator returns a backend built with the default hooks.
LLMBackend* APUBackend3BCreator::create() const { return new_backend<APUBackend3B>(); }

APUBackend3B::APUBackend3B() : APUBackend3B(APUBackend3BHooks()) {}

APUBackend3B::APUBackend3B(APUBackend3BHooks hooks) : hooks_(std::move(hooks)) {
  QEL_LOGI("llm mtk apu sdk version_1.0.0.3");
}

// Only a backend that still holds a context is released. release also drops the record and the
// evaluation.
APUBackend3B::~APUBackend3B() {
  if (ctx_) release();
}

// The record is rebuilt inside the guard, so a failed allocation answers false and leaves the
// previous record in place.
bool APUBackend3B::configure(const llm_params& params) {
  return guard_entry("config", false, [&] {
    params_ = apu_config_record(params);
    return true;
  });
}

void APUBackend3B::config(const llm_params& params) { configure(params); }

// A configure refused by the guard answers LLM_FAILURE without touching the running context.
int APUBackend3B::init_base(const llm_params& params) { return configure(params) ? init() : LLM_FAILURE; }

void APUBackend3B::destroy_context() {
  // The evaluation points into the context and holds buffers of its allocator: it goes first.
  eval_.reset();
  // The step tokens belong to the conversation in the cache that goes with the context: a rebuilt
  // backend (an adapter switch) must not start its first prompt with a token its cache never saw.
  tokens_.clear();
  // A counter of -1 means no forward is running.
  counter_ = -1;
  // Without a context, only the evaluation, the step tokens and the counter are cleared.
  if (!ctx_) return;
  apu_llm_context_3b& ctx = *ctx_;
  if (ctx.tokenizer != nullptr) tokenizer_release(&ctx.tokenizer);
  free_model_graphs(ctx);
  ctx.lora_name.clear();
  ctx.lora_configs.clear();
  // Adapter buffers are freed before the allocator whose handle start_adapter bound them to.
  free_lora_buffers(ctx);
  ctx.allocator.reset();
  ctx.pool.Stop();
  {
    // has_context_ drops under the flag lock before the context goes. From then on, an
    // llm_interrupt from another thread is ignored instead of being recorded against a context
    // that is being freed.
    auto lock = lock_flags();
    has_context_ = false;
  }
  ctx_.reset();
}

int APUBackend3B::init() {
  // A set-up cut short leaves nothing running, as its refusals below do.
  bool pressure_raised = false;
  // The second callable runs when the guard cuts the body short. It tears down the half-built
  // context, and lowers the memory-pressure trigger only if init_context raised it and had not yet
  // cleared it.
  return guard_entry(__func__, LLM_FAILURE, [&] { return init_context(&pressure_raised); },
                     [&] {
                       destroy_context();
                       if (pressure_raised) clear_memory_pressure_trigger(hooks_.memory_pressure);
                     });
}

// Answers 0 on success and 1 on every refusal. All refusals except the failed evaluation creation
// leave no context behind.
int APUBackend3B::init_context(bool* pressure_raised) {
  QEL_LOGD("%s: start init", "init");
  if (!params_) {
    QEL_LOGE("params ptr is null, please set config first.");
    // Without a record, because config was never called or was refused, nothing is built.
    return 1;
  }
  // A second init must not leave the running context's workers behind.
  destroy_context();
  const llm_params_record& record = *params_;
  // has_context_ becomes true as soon as the context exists, so interrupts asked during loading
  // are kept.
  ctx_ = std::make_unique<apu_llm_context_3b>();
  {
    auto lock = lock_flags();
    has_context_ = true;
  }
  apu_llm_context_3b& ctx = *ctx_;
  if (!ctx.pool.Start(clamp_thread_count(record.thread_count, "init"), false, 2)) {
    QEL_LOGE("%s: failed to start the worker pool", "init");
    destroy_context();
    return 1;
  }

  ctx.apu_power = record.power_level;
  ctx.npu_library_path = record.npu_library_path;
  ctx.model_dir = record.model_dir;
  ctx.n_ctx = record.n_ctx;
  ctx.pending_text.clear();
  ctx.rng.seed(static_cast<std::mt19937::result_type>(record.seed));
  std::printf("\n------params.seed %d\n", record.seed);
  // Every init resets the reserve shared by all 3B backends to this record's value.
  output_reserve = record.max_output_tokens;

  // Whether the JSON configuration file can be opened in the model directory decides how the
  // configuration loads. The file is opened only to test this and is closed at once.
  const std::string config_path = ctx.model_dir + "/" + ctx.config_name;
  int loaded;
  std::ifstream config;
  const nolkfile::Opened opened = nolkfile::open_file("init", log_refused, [&] {
    config.open(config_path);
    return config.is_open();
  });
  // A refusal for lack of memory fails init instead of falling back to the binary configuration.
  if (opened == nolkfile::Opened::kNoMemory) {
    destroy_context();
    return 1;
  }
  if (opened == nolkfile::Opened::kYes) {
    config.close();
    ctx.json = true;
    loaded = load_model_config_by_json(ctx.setup, ctx.model_dir, ctx.config_name, record.n_ctx, record.config_option);
    QEL_LOGI("load model config by json file");
  } else {
    ctx.json = false;
    loaded = load_model_config_by_bin(ctx.setup.config, ctx.model_dir, record.model_variant);
    QEL_LOGI("load model config by bin file");
  }
  if (loaded != 0) {
    QEL_LOGE("failed to load model");
    destroy_context();
    return 1;
  }
  if (!nolk_env_init(ctx.npu_library_path)) {
    QEL_LOGE("%s: nolk_env_init failed.", "init");
    destroy_context();
    return 1;
  }
  ctx.allocator = std::make_unique<DmaBufAllocator>();

  // The trigger stays raised while the evaluation is created and the model loads. The flag tells
  // init's cleanup to lower it if that span is cut short.
  set_memory_pressure_trigger(hooks_.memory_pressure);
  *pressure_raised = true;
  shrink_zcache(hooks_.memory_pressure);
  // If no evaluation can be made, the context is kept without an evaluation or a tokenizer, and
  // eval_step refuses that state with 1.
  if (createEval() != 0) {
    QEL_LOGE("failed to create eval");
    return 1;
  }
  eval_->init(&ctx, &ctx.setup.main_params);
  if (eval_->load_model(record.model_variant.c_str()) != 0) {
    QEL_LOGE("failed to load model");
    destroy_context();
    clear_memory_pressure_trigger(hooks_.memory_pressure);
    return 1;
  }
  // The trigger is lowered once the model is in memory, before the tokenizer loads.
  clear_memory_pressure_trigger(hooks_.memory_pressure);
  *pressure_raised = false;

  // The tokenizer comes from the configuration's vocabulary path. A failure here drops the whole
  // context.
  if (tokenizer_init(&ctx.tokenizer, 1, chat_tokenizer_param(ctx.setup.config.vocab_path)) != 0) {
    destroy_context();
    return 1;
  }
  QEL_LOGD("%s: init success\n", "init");
  return 0;
}

// Answers 2 without a context or record, and 1 when the hook makes nothing. eval_ is replaced only
// by an object that was actually made.
int APUBackend3B::createEval() {
  if (!ctx_ || !params_) return 2;
  // For example, a binary configuration with chunk_num 2 gives Chunk2Bin whatever eval_variant is.
  const APUEvalKind kind = choose_apu_eval_kind(ctx_->setup.config, ctx_->json, params_->eval_variant);
  std::unique_ptr<APUBaseEval> made(hooks_.new_eval(kind));
  if (!made) return 1;
  eval_ = std::move(made);
  QEL_LOGD("%s", apu_eval_kind_message(kind));
  return 0;
}

std::unique_lock<std::mutex> APUBackend3B::lock_flags() {
  // The hook runs before the lock is taken, so a test can stall a caller just outside it.
  if (hooks_.before_flag_lock) hooks_.before_flag_lock();
  return std::unique_lock<std::mutex>(flags_mutex_);
}

int APUBackend3B::llm_inquery() {
  auto lock = lock_flags();
  return in_query_;
}

void APUBackend3B::llm_interrupt() {
  auto lock = lock_flags();
  if (has_context_) interrupt_ = true;
}

void APUBackend3B::llm_continue() {
  auto lock = lock_flags();
  // Only this call and the two resets clear the interrupt. Until one of them runs, eval and
  // forward keep refusing with 8.
  interrupt_ = false;
}

void APUBackend3B::set_inquery(int value) {
  auto lock = lock_flags();
  in_query_ = value;
}

bool APUBackend3B::is_interrupt() {
  auto lock = lock_flags();
  return interrupt_;
}

int APUBackend3B::eval(std::string prompt, std::string& out, bool first, bool add_bos) {
  return guard_entry(__func__, LLM_EVAL_FAILED, [&] { return eval_step(prompt, out, first, add_bos); });
}

// Answers 0, 2 without a context, 8 when interrupted, 1 without an evaluation or tokenizer, and 4
// when prefill or decode fails. On 0, out holds text only if the pending bytes were ready,
// otherwise it is empty.
int APUBackend3B::eval_step(const std::string& prompt, std::string& out, bool first, bool add_bos) {
  QEL_LOGI("%s: eval\n", "eval");
  if (!ctx_) return 2;
  apu_llm_context_3b& ctx = *ctx_;
  // The query flag is raised before the interrupt check, so a call refused with 8 leaves it
  // raised.
  set_inquery(1);
  if (is_interrupt()) return 8;
  out.clear();
  // A context kept by an init that could not create its evaluation has no tokenizer either.
  if (!eval_ || ctx.tokenizer == nullptr) {
    QEL_LOGE("%s: init apu eval failed.", "eval");
    return 1;
  }

  // An overture already holds the start of the sequence.
  const bool bos = add_bos && !ctx.setup.config.overture;
  const int64_t start = now_us();
  std::vector<int> prompt_tokens;
  // Only the first step tokenizes the prompt and marks the next model call as a prefill. The
  // tokenize time still accumulates on every step.
  if (first) {
    prompt_tokens = tokenize(ctx.tokenizer, prompt, bos, kPromptHandling);
    ctx.prefill_pending = true;
  }
  ctx.t_tokenize_us += now_us() - start;
  // The newline tokens are needed below to replace an end token left by the previous answer.
  const std::vector<int> newline = tokenize(ctx.tokenizer, "\n", bos, kPromptHandling);

  if (first && !prompt_tokens.empty()) {
    // In 64 bits: n_ctx and the reserve are host values anywhere in the int range. A reserve above
    // n_ctx gives a negative limit, which never clips.
    const int64_t limit = int64_t{ctx.n_ctx} - output_reserve.load();
    // For example, with n_ctx 512 and a reserve of 300 the limit is 212. A 250-token prompt keeps
    // its first 212 tokens and gets the tag appended; if the tag is 5 tokens the total is 217, and
    // max_output_len becomes 295. Only the new prompt counts against the limit, not tokens already
    // held in tokens_.
    if (limit >= 0 && prompt_tokens.size() > static_cast<uint64_t>(limit)) {
      prompt_tokens.resize(static_cast<size_t>(limit));
      const std::vector<int> tag = tokenize(ctx.tokenizer, kAiTag, false, kPromptHandling);
      prompt_tokens.insert(prompt_tokens.end(), tag.begin(), tag.end());
      const int64_t left = int64_t{ctx.n_ctx} - static_cast<int64_t>(prompt_tokens.size());
      // The floor keeps the narrowing to 32 bits defined for any reserve value.
      max_output_len = static_cast<int32_t>(std::max<int64_t>(left, INT32_MIN));
      QEL_LOGI("%s: max-output-len: %d", "eval", max_output_len.load());
    }
    // The token that ended the previous answer is fed as a newline; with no newline token it is dropped.
    if (!tokens_.empty() && tokens_.back() == llm_token_eos()) {
      if (newline.empty())
        tokens_.pop_back();
      else
        tokens_.back() = newline.front();
    }
    // The prompt is appended after whatever the previous turn left in tokens_.
    tokens_.insert(tokens_.end(), prompt_tokens.begin(), prompt_tokens.end());
  }
  for (size_t i = 0; i < tokens_.size(); ++i) QEL_LOGI("emb %d:%d", static_cast<int>(i), tokens_[i]);

  // There is one prefill per prompt or reset, and a decode on every later step. The flag is
  // cleared before the call whatever its outcome.
  if (ctx.prefill_pending) {
    ctx.prefill_pending = false;
    if (eval_->eval_model_prefill(tokens_, params_.get()) != 0) {
      QEL_LOGE("%s: backend mtk apu model prefill failed", "eval");
      return 4;
    }
  } else if (eval_->eval_model_decode(tokens_, params_.get()) != 0) {
    QEL_LOGE("%s: backend mtk apu model decode failed", "eval");
    return 4;
  }

  // The step tokens, as the evaluation call left them, become text. An end token appends
  // kEndOfText and stops the loop, so tokens after it produce nothing.
  for (int token : tokens_) {
    if (token == llm_token_eos()) {
      ctx.pending_text += kEndOfText;
      break;
    }
    std::string text;
    token_to_str(ctx.tokenizer, token, text);
    ctx.pending_text += text;
  }
  // Bytes wait in pending_text until pending_text_ready accepts them. Then invalid UTF-8 is
  // stripped, the buffer is emptied and the query flag is lowered.
  if (pending_text_ready(ctx.pending_text)) {
    out = remove_illegal_utf8_chars(ctx.pending_text);
    ctx.pending_text.clear();
    set_inquery(0);
  }
  QEL_LOGI("%s: excute success\n", "eval");
  return 0;
}

int APUBackend3B::forward(std::string prompt, bool add_bos, Callback callback, void* user) {
  // On a guard failure the counter is reset so that no forward appears to be running.
  return guard_entry(
      __func__, LLM_EVAL_FAILED, [&] { return stream(prompt, add_bos, callback, user); },
      [this] { counter_ = -1; });
}

// Answers 0 on end text or on reaching the limit, 8 when interrupted, and otherwise the failing
// eval code. Each piece goes to the callback in order.
int APUBackend3B::stream(const std::string& prompt, bool add_bos, const Callback& callback, void* user) {
  if (!ctx_) return 2;
  set_inquery(1);
  if (is_interrupt()) return 8;
  std::string piece;
  int32_t counter = -1;
  bool interrupted = false;
  while (true) {
    // counter_ mirrors the local counter at the top of each pass, so counter() reports the step
    // being run.
    counter_ = counter;
    if (piece.find(kEndOfText) != std::string::npos) break;
    // With a limit of 300 the counter runs from -1 to 299, which makes at most 301 eval calls. The
    // end check looks only at the latest piece, because eval_step clears out on every step.
    if (counter >= max_output_len.load()) break;
    const bool first = counter == -1;
    // Only the pass with counter -1 tokenizes the prompt and may add a start token.
    const int result = eval(prompt, piece, first, first && add_bos);
    if (result == 8) {
      interrupted = true;
      break;
    }
    if (result != 0) {
      QEL_LOGE("LLM eval failed %d\n", result);
      return result;
    }
    // Leading spaces are stripped from the first piece only. A piece made only of spaces becomes
    // empty.
    if (first) piece.erase(0, std::min(piece.find_first_not_of(' '), piece.size()));
    // An empty callback is skipped rather than called.
    if (callback) callback(piece, user);
    counter = counter_ + 1;
  }
  // The query flag is lowered only for end text or the limit. An interrupted stream keeps counter_
  // at the step it reached.
  if (piece.find(kEndOfText) != std::string::npos || counter >= max_output_len.load()) set_inquery(0);
  if (interrupted) return 8;
  counter_ = -1;
  return 0;
}

// Callers must hold a context; both check ctx_ first. Plain llm_reset zeroes t_load_us, while
// llm_reset with parameters keeps it.
void APUBackend3B::reset_timing(bool keep_load_time) {
  apu_llm_context_3b& ctx = *ctx_;
  if (!keep_load_time) ctx.t_load_us = 0;
  ctx.t_sample_us = ctx.t_prompt_sample_us = ctx.t_eval_us = ctx.t_prompt_eval_us = ctx.t_model_eval_us = 0;
  ctx.n_sample = ctx.n_eval = ctx.n_prompt_tokens = ctx.n_generated = 0;
  ctx.t_tokenize_us = 0;
}

int APUBackend3B::llm_reset() {
  return guard_entry(__func__, LLM_FAILURE, [this] { return reset_conversation(); });
}

// Answers 2 without a context. Otherwise it clears positions, step tokens, pending text, flags and
// all timing, then resets the evaluation; the next model call is a prefill.
int APUBackend3B::reset_conversation() {
  QEL_LOGD("reset llm status");
  if (!ctx_) return 2;
  apu_llm_context_3b& ctx = *ctx_;
  ctx.prefill_pending = true;
  ctx.half_pos[0] = ctx.half_pos[1] = 0;
  counter_ = -1;
  set_inquery(0);
  llm_continue();
  tokens_.clear();
  ctx.pending_text.clear();
  reset_timing(false);
  if (eval_) eval_->reset_eval();
  return 0;
}

int APUBackend3B::llm_reset(const llm_params& params) {
  return guard_entry(__func__, LLM_FAILURE, [&] { return reset_with(params); });
}

// Answers 2 without a context or record. Only the sampling fields and the power level are copied
// into the record. It answers 1 if the graphs fail to reload at the new power, but the rest of the
// reset still happens.
int APUBackend3B::reset_with(const llm_params& params) {
  QEL_LOGD("reset llm status and reset config");
  if (!ctx_ || !params_) return 2;
  apu_llm_context_3b& ctx = *ctx_;
  ctx.prefill_pending = true;
  ctx.half_pos[0] = ctx.half_pos[1] = 0;
  ctx.pending_text.clear();
  counter_ = -1;
  params_->top_k = params.top_k;
  params_->top_p = params.top_p;
  params_->temperature = params.temperature;
  params_->repeat_penalty = params.repeat_penalty;
  params_->power_level = params.power_level;
  bool reloaded = true;
  // Graphs reload only when the power changes. A backend without an evaluation counts as reloaded.
  if (params.power_level != ctx.apu_power) {
    QEL_LOGD("apu power reset :%d->%d", ctx.apu_power, params.power_level);
    ctx.apu_power = params.power_level;
    // Every graph the strategy runs, also those it holds itself, loads again at the new power.
    reloaded = !eval_ || eval_->reload_graphs() == 0;
    if (!reloaded) QEL_LOGE("%s: reloading the graphs at power %d failed", "llm_reset", params.power_level);
  }
  set_inquery(0);
  llm_continue();
  tokens_.clear();
  reset_timing(true);
  if (eval_) eval_->reset_eval();
  return reloaded ? 0 : 1;
}

int APUBackend3B::print_timing() {
  return guard_entry(__func__, LLM_FAILURE, [this] { return report_timing(); });
}

// Answers 2 when the context or the evaluation is missing.
int APUBackend3B::report_timing() {
  if (!ctx_ || !eval_) {
    QEL_LOGE("print_timing handle is null");
    return 2;
  }
  // The evaluation exports its statistics before the counters are printed.
  eval_->export_statistics();
  const apu_llm_context_3b& c = *ctx_;
  // Counts are floored at 1 so the per-run divisions stay defined. With zero runs, the per-run
  // figure equals the total.
  const int n_sample = std::max(1, c.n_sample);
  const int n_prompt = std::max(1, c.n_prompt_tokens);
  const int n_eval = std::max(1, c.n_eval);
  std::printf("\n");
  std::printf("        load time = %8.2f ms\n", c.t_load_us / 1000.0);
  std::printf("    tokenize time = %8.2f ms /   1 runs\n", c.t_tokenize_us * 0.001);
  std::printf("prompt sample time = %8.2f ms /   1 runs\n", c.t_prompt_sample_us * 0.001);
  std::printf("      sample time = %8.2f ms / %5d runs   (%8.2f ms per run)\n", c.t_sample_us * 0.001, n_sample,
              c.t_sample_us * 0.001 / n_sample);
  std::printf(" prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", c.t_prompt_eval_us * 0.001,
              n_prompt, c.t_prompt_eval_us * 0.001 / n_prompt);
  std::printf("        eval time = %8.2f ms / %5d runs   (%8.2f ms per run)\n", c.t_eval_us * 0.001, n_eval,
              c.t_eval_us * 0.001 / n_eval);
  std::printf("     model eval time = %8.2f ms / %5d runs   (%8.2f ms per run)\n", c.t_model_eval_us * 0.001,
              n_eval, c.t_model_eval_us * 0.001 / n_eval);
  // The total sums load, tokenize, sample and eval times. Model eval time is printed but not
  // added.
  const int64_t total =
      c.t_load_us + c.t_tokenize_us + c.t_prompt_sample_us + c.t_sample_us + c.t_prompt_eval_us + c.t_eval_us;
  std::printf("       total time = %8.2f ms\n", total / 1000.0);
  // Predicted and accepted counts are printed only when decode_piece is 2 or more. For example, 40
  // accepted of 50 predicted prints 0.80.
  if (c.setup.main_params.decode_piece >= 2) {
    const int n_predicted = std::max(1, c.n_predicted);
    std::printf("num predict token = %8d     \n", n_predicted);
    std::printf("num accept  token = %8d     \n", c.n_accepted);
    std::printf("     accept rate  = %8.2f   \n",
                static_cast<double>(static_cast<float>(c.n_accepted) / static_cast<float>(n_predicted)));
  }
  std::fflush(stdout);
  return 0;
}

double APUBackend3B::input_tokens_per_second() {
  if (!ctx_) return 0.0;
  const apu_llm_context_3b& c = *ctx_;
  // The prompt is counted in whole blocks of 128: 200 tokens count as 256, and 0 counts as 1. The
  // count is divided by tokenize, prompt sample and prompt eval time in seconds.
  const double tokens = std::max(1.0, 128.0 * std::ceil(c.n_prompt_tokens / 128.0));
  return tokens / ((c.t_tokenize_us + c.t_prompt_sample_us + c.t_prompt_eval_us) * 1e-6);
}

double APUBackend3B::output_tokens_per_second() {
  if (!ctx_) return 0.0;
  const apu_llm_context_3b& c = *ctx_;
  // With decode_piece above 1, generated tokens are counted, otherwise eval runs. The count is at
  // least 1 and is divided by the eval seconds.
  const int n = c.setup.main_params.decode_piece > 1 ? c.n_generated : c.n_eval;
  return std::max(1, n) / (c.t_eval_us * 1e-6);
}

double APUBackend3B::first_token_cost_time() {
  if (!ctx_) return 0.0;
  const apu_llm_context_3b& c = *ctx_;
  // The same three prompt-side times as the input rate, given in milliseconds.
  return (c.t_tokenize_us + c.t_prompt_sample_us + c.t_prompt_eval_us) * 0.001;
}

int APUBackend3B::release() {
  return guard_entry(__func__, LLM_FAILURE, [this] {
    QEL_LOGI("%s: start release\n", "release");
    // The record is dropped only when a context existed; the evaluation is dropped in every case.
    if (ctx_) {
      destroy_context();
      params_.reset();
      QEL_LOGI("%s: release success\n", "release");
    }
    eval_.reset();
    return 0;
  });
}

}  // namespace qel
