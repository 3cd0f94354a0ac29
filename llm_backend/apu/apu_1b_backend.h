// The 1B backend: one model in one graph part, driven like the 13B backend's target. No creator is
// registered for it and nothing in the system creates it; the class is abstract and exported, so a
// client can only reach it by deriving from it and supplying the operations it leaves pure.
#pragma once

#include <string>

#include "llm_backend/apu/apu_1b_model.h"
#include "llm_backend/apu/apu_backend_frame.h"
#include "llm_backend/common/qel_export.h"

namespace qel {

// Every operation a deriving client's table takes is declared here, so that the exported class's own
// symbols fill it; the frame's are internal to the library.
class QEL_APU_EXPORT APUBackend1B : public APUBackendFrame<apu_llm_context_1b> {
 public:
  APUBackend1B();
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

 private:
  apu_1b_constants constants_;
};

}  // namespace qel
