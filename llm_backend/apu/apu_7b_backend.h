// The 7B text-generation backend (creator id 0): tokenizes and clips the prompt, drives the two-half
// model context (prefill on the first evaluation after loading or a reset, then one decode step per
// token), samples in half precision and streams the text, holding back incomplete UTF-8 characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "llm_backend/apu/apu_7b_model_context.h"
#include "llm_backend/common/llm_backend.h"
#include "llm_backend/common/llm_params_record.h"

namespace qel {

class APUBackend7B : public LLMBackend {
 public:
  APUBackend7B() = default;
  ~APUBackend7B() override;

  void config(const llm_params& params) override;
  int init() override;
  int llm_inquery() override;
  void llm_interrupt() override;
  void llm_continue() override;
  int start_lora(const LoRA_config& lora) override;
  int release_lora(const LoRA_config& lora) override;
  int eval(std::string prompt, std::string& out, bool first, bool add_bos) override;
  int forward(std::string prompt, bool add_bos, Callback callback, void* user) override;
  int release() override;
  int config_default(const char* path) override;
  int print_timing() override;
  int llm_reset() override;
  int llm_reset(const llm_params& params) override;
  double input_tokens_per_second() override;
  double output_tokens_per_second() override;
  double first_token_cost_time() override;
  int is_llm_env_meet() override { return 0; }

  void set_inquery(int value);
  bool is_interrupt();

  // For tests: the model context, null before init.
  apu_llm_context_7b* context() const { return ctx_.get(); }
  int32_t n_past() const { return n_past_; }

 private:
  std::vector<int> tokenize_7b(const std::string& text, bool add_bos);
  // Frees the four graphs and loads them from `directory`: 0, or 1 on failure.
  int reload_graphs(const char* directory);
  // Frees the adapter buffers and clears the current adapter, so runs pass no adapter inputs.
  void drop_adapter();

  std::unique_ptr<apu_llm_context_7b> ctx_;
  std::unique_ptr<llm_params_record> params_;
  int32_t n_past_ = 0;
  int32_t inquery_ = 0;
  bool interrupt_ = false;
  int32_t counter_ = -1;
};

class APUBackendCreator : public BackendCreator {
 public:
  LLMBackend* create() const override { return new APUBackend7B; }
};

}  // namespace qel
