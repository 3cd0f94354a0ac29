// The HTP 3B text-generation backend (creator id 12): its model configuration comes from the JSON file
// of the model folder or from the built-in file lists; it applies LoRA adapters by name.
#pragma once

#include <atomic>
#include <cstdint>

#include "llm_backend/htp/htp_backend_base.h"

namespace qel {

// Shared by every 3B backend of the process: the context length and the tokens kept free for the
// answer (both set by every model-configuration load), and the answer's step limit (lowered only when
// a prompt is clipped, never restored).
extern std::atomic<int32_t> htp_3b_context_length;
extern std::atomic<int32_t> htp_3b_output_reserve;
extern std::atomic<int32_t> htp_3b_max_output_len;

class QEL_EXPORT HTP3BBackend : public HTPBackendBase {
 public:
  HTP3BBackend();

  int start_lora(const LoRA_config& lora) override;
  int release_lora(const LoRA_config& lora) override;
  int config_default(const char* path) override;

  // For tests: the 3B context, null before init.
  htp_3b_llm_context* context_3b() const { return static_cast<htp_3b_llm_context*>(ctx_.get()); }

 protected:
  void configure(const llm_params& params) override;
  int initialise() override;
  int32_t context_length() const override { return htp_3b_context_length.load(); }
  int64_t prompt_limit() const override;
  int32_t output_limit() const override { return htp_3b_max_output_len.load(); }
  void on_prompt_clipped(size_t n_tokens) override;

 private:
  // Lists the four adapter files of `name` under the context's adapter directory and applies them:
  // 0, 9 when a file is missing, 4 when the model cannot apply them. The messages name the request.
  int apply_adapter(const std::string& name, bool is_default);
};

class QEL_EXPORT HTP3BBackendCreator : public BackendCreator {
 public:
  LLMBackend* create() const override;
};

// The built-in 3B configuration, taken when the model folder has no JSON configuration: 0 ok, 1 failure.
int load_model_config(htp_3b_llm_context& ctx, const std::string& model_dir, const llm_params_record& record);
// What every 3B configuration load shares after its tokenizer is open: the context lengths, the cache
// preset, then the model from `cfg`. 0 ok, 1 failure.
int load_3b_model(htp_3b_llm_context& ctx, const llm_params_record& record, const llama_context_config& cfg,
                  const char* op);

}  // namespace qel
