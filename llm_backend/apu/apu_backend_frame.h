// What the 7B, 13B and 1B backends share around their model context: the context and the parameters
// record, the conversation state, and the steps of init, eval and release that do not depend on the
// model. Each backend keeps its model, its prompt rules and its timing report; the parts of a context
// that differ (which timing block, what to free besides the tokenizer) are overloads on its type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/common/half.h"
#include "llm_backend/common/llm_backend.h"
#include "llm_backend/common/llm_params_record.h"

namespace qel {

template <class Context>
class APUBackendFrame : public LLMBackend {
 public:
  ~APUBackendFrame() override;

  // The shared APU config, copying the record fields the backend names. Like every operation the host
  // calls, it answers rather than raising (see guard_entry); a record that cannot be made leaves the
  // current one.
  void config(const llm_params& params) override { configure(params); }
  // config then init; a record that could not be made fails it before init.
  int init_base(const llm_params& params) override;
  // Frees the context with its tokenizer and models, and the record.
  int release() override;
  // A running backend's parameters do not change.
  int llm_reset(const llm_params&) override { return LLM_SUCCESS; }
  int is_llm_env_meet() override { return 0; }
  // The context's rates; 0 without a context or where the context keeps no timing.
  double input_tokens_per_second() override;
  double output_tokens_per_second() override;
  double first_token_cost_time() override;

  // For derived classes and tests: the context (null before init) and the conversation state.
  Context* context() const { return ctx_.get(); }
  llm_params_record* record() const { return params_.get(); }
  int32_t n_past() const { return n_past_; }
  const std::vector<int>& pending_tokens() const { return tokens_; }
  const std::vector<int>& token_window() const { return token_window_; }

 protected:
  explicit APUBackendFrame(unsigned record_fields) : record_fields_(record_fields) {}

  // "start init", and false after the error line when config has not run.
  bool init_has_record();
  // Limits the new context's n_ctx to `cache`, seeds its generator and sizes the token window.
  void start_context(Context* ctx, int32_t cache);
  // Replaces the running context (a second init) by `ctx` and logs the init's success.
  void install_context(std::unique_ptr<Context> ctx);
  // Frees a context that was never installed (an init cut short) with its tokenizer and models.
  static void discard_context(std::unique_ptr<Context>* ctx);

  std::vector<int> tokenize_text(const std::string& text, bool add_bos);
  // The prompt step of the windowed backends (13B, 1B): tokenizes a first call's prompt (timed), refuses
  // one that leaves no room in n_ctx, lowers keep_tokens, wraps the prompt into the pending tokens and
  // the window, and shifts the window when the step would pass n_ctx. `*shifted` tells the models must
  // start over with a prefill of the pending tokens.
  int take_windowed_prompt(const std::string& prompt, bool first, bool add_bos, bool* shifted);
  // Logs a failed model run of the pending tokens, which stay for the next step, and returns
  // LLM_EVAL_FAILED; after a run counts them as evaluated and returns LLM_SUCCESS.
  int settle_model_run(bool ran);
  // Samples the next token from `logits` with the record's settings and a repeat window of
  // `repeat_window` tokens; it enters the token window and becomes the pending token.
  int sample_next(std::vector<half>& logits, int repeat_window);
  // Adds the pending tokens' text to the pending text and, when `ready` accepts it, hands it out.
  bool release_text(std::string& out, bool (*ready)(const std::string&));
  // The conversation forgotten: no evaluated or pending tokens, an all-zero window.
  void forget_conversation();

  std::unique_ptr<Context> ctx_;
  std::unique_ptr<llm_params_record> params_;
  int32_t n_past_ = 0;
  int32_t inquery_ = 0;
  bool interrupt_ = false;
  int32_t counter_ = -1;

 private:
  bool configure(const llm_params& params);
  void free_context();

  unsigned record_fields_;
};

}  // namespace qel
