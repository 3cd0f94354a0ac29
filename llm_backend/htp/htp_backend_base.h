// The generation road both HTP backends share: one eval step tokenizes and clips the prompt on the
// first call of a request, runs the model on the pending tokens, samples the next token and releases
// the text once it is complete UTF-8; forward repeats eval and streams the pieces. The 3B and 7B
// backends differ in their model set-up, their prompt and answer limits and their adapter support.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/common/llm_backend.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/htp/htp_backend_context.h"

namespace qel {

class QEL_EXPORT HTPBackendBase : public LLMBackend {
 public:
  // What a model variant decides.
  struct Variant {
    const char* model_eval_op;  // names the model step in its messages
    const char* clip_tail;      // tokenized and appended to a clipped prompt
    int trace_prio;             // priority of the per-step trace lines
    const char* reset_with_params_message;
  };

  ~HTPBackendBase() override;

  // Every operation the host calls returns its error code (with a log line) when memory runs out or
  // a standard exception is raised below it. A config that fails keeps the earlier parameters.
  void config(const llm_params& params) final;
  int init() final;
  int init_base(const llm_params& params) final;
  int llm_inquery() override;
  void llm_interrupt() override;
  void llm_continue() override;
  int eval(std::string prompt, std::string& out, bool first, bool add_bos) override;
  int forward(std::string prompt, bool add_bos, Callback callback, void* user) override;
  int release() override;
  int print_timing() override;
  int llm_reset() override;
  int llm_reset(const llm_params& params) override;
  double input_tokens_per_second() override;
  double output_tokens_per_second() override;
  double first_token_cost_time() override;
  int is_llm_env_meet() override;

  void set_inquery(int value);
  bool is_interrupt();

  // For tests: the context (null before init), the record, the counters and the pending tokens.
  htp_llm_context* context() const { return ctx_.get(); }
  const llm_params_record* params_record() const { return params_.get(); }
  int32_t n_past() const { return n_past_; }
  int32_t counter() const { return counter_; }
  const std::vector<int>& pending_tokens() const { return tokens_; }
  const std::vector<int>& last_tokens() const { return token_window_; }

 protected:
  explicit HTPBackendBase(const Variant& variant) : variant_(variant) {}

  // What config and init do for the model variant; they may throw.
  virtual void configure(const llm_params& params) = 0;
  virtual int initialise() = 0;

  // The library-wide context length of the model and the prompt length above which a prompt is
  // clipped (may be negative: then nothing is clipped).
  virtual int32_t context_length() const = 0;
  virtual int64_t prompt_limit() const = 0;
  // Steps a forward call runs before it stops without an end of text.
  virtual int32_t output_limit() const = 0;
  // Lowers the answer limit after a prompt was clipped to `n_tokens` tokens.
  virtual void on_prompt_clipped(size_t n_tokens) = 0;

  // Brings the NPU environment up for this backend; false when it failed (logged). A backend takes
  // the environment down in release only when its own init brought it up.
  bool start_env();
  // Frees the context of an earlier init and its environment use, before a new init.
  void drop_earlier_init();
  // Seeds the generator and sizes the last-tokens window, then keeps the context.
  void adopt_context(std::unique_ptr<htp_llm_context> ctx);

  std::unique_ptr<htp_llm_context> ctx_;
  std::unique_ptr<llm_params_record> params_;
  int32_t n_past_ = 0;
  int32_t inquery_ = 0;
  bool interrupt_ = false;
  int32_t counter_ = -1;  // -1: the next forward starts a new request

 private:
  int eval_step(const std::string& prompt, std::string& out, bool first, bool add_bos);
  int forward_steps(const std::string& prompt, bool add_bos, const Callback& callback, void* user);
  int model_step();
  int sample_next_token();
  void trace_pending();
  void reset_state();

  Variant variant_;
  bool env_started_ = false;
  int32_t row_width_ = 0;  // logits per row of the last model step
};

}  // namespace qel
