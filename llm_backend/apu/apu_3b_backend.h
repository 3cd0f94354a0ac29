// The APU 3B text-generation backend (creator id 2). It owns a model context and hands prefill and
// decode to one evaluation strategy chosen from the model configuration; around that it tokenizes
// and clips the prompt, turns sampled tokens into text, streams the answer and keeps the timing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "llm_backend/apu/apu_3b_eval_factory.h"
#include "llm_backend/apu/apu_base_eval.h"
#include "llm_backend/apu/apu_memory_pressure.h"
#include "llm_backend/common/llm_backend.h"
#include "llm_backend/common/llm_params_record.h"

namespace qel {

struct apu_llm_context_3b;

// Shared by every 3B backend of the process: the tokens kept free for the answer when a prompt is
// clipped (set by every init), and the answer's token limit (lowered only by a clipped prompt).
extern std::atomic<int32_t> output_reserve;
extern std::atomic<int32_t> max_output_len;

// What a 3B backend reaches outside itself; tests replace the evaluation maker and the files.
struct APUBackend3BHooks {
  std::function<APUBaseEval*(APUEvalKind)> new_eval = new_apu_eval;
  MemoryPressureFiles memory_pressure;
  // Called each time the backend is about to take its flag lock; tests hold a host's flag call there
  // while another thread rebuilds the context.
  std::function<void()> before_flag_lock;
};

class QEL_EXPORT APUBackend3B : public LLMBackend {
 public:
  APUBackend3B();
  explicit APUBackend3B(APUBackend3BHooks hooks);
  ~APUBackend3B() override;

  // Every operation the host calls answers with its error code rather than raising: a failed
  // allocation inside one refuses that call only.
  void config(const llm_params& params) override;
  int init() override;
  // config then init; a record that could not be made fails it before init.
  int init_base(const llm_params& params) override;
  int llm_inquery() override;
  void llm_interrupt() override;
  void llm_continue() override;
  int start_lora(const LoRA_config& lora) override;
  int release_lora(const LoRA_config& lora) override;
  int eval(std::string prompt, std::string& out, bool first, bool add_bos) override;
  int forward(std::string prompt, bool add_bos, Callback callback, void* user) override;
  int release() override;
  int config_default(const char* model_variant) override;
  int print_timing() override;
  int llm_reset() override;
  int llm_reset(const llm_params& params) override;
  double input_tokens_per_second() override;
  double output_tokens_per_second() override;
  double first_token_cost_time() override;
  int is_llm_env_meet() override { return 0; }

  int createEval();
  void set_inquery(int value);
  bool is_interrupt();

  // For tests and the adapter operations: the current context, record and evaluation (may be null).
  apu_llm_context_3b* context() const { return ctx_.get(); }
  const llm_params_record* params_record() const { return params_.get(); }
  APUBaseEval* evaluation() const { return eval_.get(); }
  // The generated-token counter of the running forward; -1 when none runs.
  int32_t counter() const { return counter_; }

 private:
  // The bodies of the operations of the same names, which run them through the entry guard.
  bool configure(const llm_params& params);
  int init_context(bool* pressure_raised);
  int eval_step(const std::string& prompt, std::string& out, bool first, bool add_bos);
  int stream(const std::string& prompt, bool add_bos, const Callback& callback, void* user);
  int reset_conversation();
  int reset_with(const llm_params& params);
  int report_timing();
  int start_adapter(const LoRA_config& lora);
  int release_adapter(const LoRA_config& lora);
  int restore_default(const char* model_variant);
  // Stops the workers and frees the context with everything it holds (graphs, tokenizer, buffers),
  // and the evaluation object that points into it. The record stays.
  void destroy_context();
  // Replaces the record and rebuilds the backend on it.
  int rebuild(std::unique_ptr<llm_params_record> record, const char* caller);
  void reset_timing(bool keep_load_time);
  // Takes the lock of the flags and of has_context_.
  std::unique_lock<std::mutex> lock_flags();

  APUBackend3BHooks hooks_;
  std::unique_ptr<apu_llm_context_3b> ctx_;
  std::unique_ptr<llm_params_record> params_;
  // The flags and their mutex belong to the backend, not to the context that start_lora and
  // config_default destroy and rebuild: the host may ask or interrupt from another thread meanwhile.
  std::mutex flags_mutex_;
  bool has_context_ = false;  // without a context an interrupt is dropped
  int32_t in_query_ = 0;
  bool interrupt_ = false;
  int32_t counter_ = -1;
  std::unique_ptr<APUBaseEval> eval_;
};

class QEL_EXPORT APUBackend3BCreator : public BackendCreator {
 public:
  LLMBackend* create() const override;
};

}  // namespace qel
