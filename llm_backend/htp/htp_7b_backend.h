// The HTP 7B text-generation backend (creator id 10): a built-in configuration of four weight-shared
// graph pairs of the five-part model; no JSON configuration and no adapters.
#pragma once

#include <atomic>
#include <cstdint>

#include "llm_backend/htp/htp_backend_base.h"

namespace qel {

// The 7B context length, set by every 7B init and shared by every 7B backend of the process.
extern std::atomic<int32_t> htp_7b_context_length;

class QEL_EXPORT HTPBackend : public HTPBackendBase {
 public:
  HTPBackend();

  // The 7B model takes no adapters: these accept any request and do nothing.
  int start_lora(const LoRA_config&) override { return LLM_SUCCESS; }
  int release_lora(const LoRA_config&) override { return LLM_SUCCESS; }
  int config_default(const char*) override { return LLM_SUCCESS; }

 protected:
  void configure(const llm_params& params) override;
  int initialise() override;
  int32_t context_length() const override { return htp_7b_context_length.load(); }
  int64_t prompt_limit() const override;
  int32_t output_limit() const override { return params_->max_output_tokens; }
  void on_prompt_clipped(size_t) override {}
};

class QEL_EXPORT HTPBackendCreator : public BackendCreator {
 public:
  LLMBackend* create() const override;
};

}  // namespace qel
