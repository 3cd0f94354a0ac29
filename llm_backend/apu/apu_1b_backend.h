// The 1B backend: one model in one graph part, driven like the 13B backend's target. No creator is
// registered for it and nothing in the system creates it; the class is abstract and exported, so a
// client can only reach it by deriving from it and supplying the operations it leaves pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_1b_model.h"
#include "llm_backend/common/llm_backend.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_export.h"

namespace qel {

class QEL_APU_EXPORT APUBackend1B : public LLMBackend {
 public:
  APUBackend1B() = default;
  ~APUBackend1B() override;

  void config(const llm_params& params) override;
  int init() override;
  int llm_inquery() override = 0;
  void llm_interrupt() override = 0;
  void llm_continue() override = 0;
  int init_base(const llm_params& params) override = 0;
  int start_lora(const LoRA_config& lora) override = 0;
  int release_lora(const LoRA_config& lora) override = 0;
  int eval(std::string prompt, std::string& out, bool first, bool add_bos) override;
  int forward(std::string prompt, bool add_bos, Callback callback, void* user) override = 0;
  int release() override;
  int config_default(const char* path) override = 0;
  int print_timing() override;
  int llm_reset() override;
  int llm_reset(const llm_params&) override { return LLM_SUCCESS; }
  double input_tokens_per_second() override;
  double output_tokens_per_second() override;
  double first_token_cost_time() override;
  int is_llm_env_meet() override { return 0; }

  // A model of other sizes for the next init (small test models); the defaults are the 1B's own.
  void use_model_constants(const apu_1b_constants& constants) { constants_ = constants; }

  // For derived classes and tests: the context (null before init) and the conversation state.
  apu_llm_context_1b* context() const { return ctx_.get(); }
  int32_t n_past() const { return n_past_; }
  const std::vector<int>& pending_tokens() const { return tokens_; }

 protected:
  std::unique_ptr<apu_llm_context_1b> ctx_;
  std::unique_ptr<llm_params_record> params_;
  int32_t n_past_ = 0;
  int32_t inquery_ = 0;  // left to the derived class's operations
  bool interrupt_ = false;
  int32_t counter_ = -1;

 private:
  std::vector<int> tokenize_1b(const std::string& text, bool add_bos);

  apu_1b_constants constants_;
};

}  // namespace qel
