// The contract between the host library and the backend plug-ins: the host creates a backend through the
// creator registered under an id and then talks to it only through the virtual operations of LLMBackend,
// in slot order. The two records it passes in are shared with the host, so their layouts are fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qel_export.h"

namespace qel {

// Creator ids under which the plug-ins register their backends.
enum llm_backend_id : int {
  LLM_BACKEND_APU_7B = 0,
  LLM_BACKEND_APU_3B = 2,
  LLM_BACKEND_APU_13B = 3,
  LLM_BACKEND_HTP_7B = 10,
  LLM_BACKEND_HTP_3B = 12,
};

// Results of the backend operations.
enum llm_result : int {
  LLM_SUCCESS = 0,
  LLM_FAILURE = 1,
  LLM_NOT_INITIALISED = 2,
  LLM_PROMPT_TOO_LONG = 3,
  LLM_EVAL_FAILED = 4,
  LLM_LORA_NOT_LOADED = 6,
  LLM_INTERRUPTED = 8,
  LLM_LORA_INVALID = 9,
  LLM_ENV_NOT_MET = -100,
};

// The host's configuration record. Only the named fields are read; the reserved bytes keep every named
// field at the offset the host writes it (LP64, little-endian).
struct llm_params {
  const char* model_dir = nullptr;      // 0
  const char* reserved_8 = nullptr;     // 8
  const char* model_variant = nullptr;  // 16
  uint8_t reserved_24[20] = {};         // 24
  int32_t seed = -1;                    // 44: below 1 means the current time
  int32_t thread_count = 0;             // 48
  int32_t max_output_tokens = 0;        // 52
  int32_t int_56 = 0;                   // 56: copied into the record only
  int32_t n_ctx = 0;                    // 60
  int32_t power_level = 0;              // 64
  uint8_t flag_68 = 0;                  // 68: copied into the record only
  uint8_t flag_69 = 0;                  // 69: copied into the record only
  uint8_t reserved_70[66] = {};         // 70
  int32_t top_k = 0;                    // 136
  float top_p = 0.0f;                   // 140
  float temperature = 0.0f;             // 144
  float repeat_penalty = 0.0f;          // 148
  int32_t config_option = 0;            // 152
  int32_t eval_variant = 0;             // 156: 2 selects the sliding-window evaluation of the APU 3B
  std::string platform;                 // 160: read by the HTP backends only
};

// The host's adapter request. Field order as the host writes it; the string layout is the library's.
struct LoRA_config {
  std::string name;  // empty is rejected
  std::string lora_dir;
  int32_t reserved_int = 0;
  std::string model_variant;
  int32_t n_ctx = 0;
  uint8_t reserved[28] = {};
  int32_t id = 0;  // negative is rejected
};

class QEL_EXPORT LLMBackend {
 public:
  using Callback = std::function<void(const std::string&, void*)>;

  LLMBackend() = default;
  LLMBackend(const LLMBackend&) = delete;
  LLMBackend& operator=(const LLMBackend&) = delete;
  virtual ~LLMBackend() = default;

  virtual void config(const llm_params& params) = 0;
  virtual int init() = 0;
  virtual int llm_inquery() = 0;
  virtual void llm_interrupt() = 0;
  virtual void llm_continue() = 0;
  virtual int init_base(const llm_params& params) {
    config(params);
    return init();
  }
  virtual int start_lora(const LoRA_config& lora) = 0;
  virtual int release_lora(const LoRA_config& lora) = 0;
  virtual int eval(std::string prompt, std::string& out, bool first, bool add_bos) = 0;
  virtual int forward(std::string prompt, bool add_bos, Callback callback, void* user) = 0;
  // Never overridden; keeps the slots after it where the host expects them.
  virtual int reserved_operation() { return 0; }
  virtual int release() = 0;
  virtual int config_default(const char* path) = 0;
  virtual int print_timing() = 0;
  virtual int llm_reset() = 0;
  virtual int llm_reset(const llm_params& params) = 0;
  virtual double input_tokens_per_second() = 0;
  virtual double output_tokens_per_second() = 0;
  virtual double first_token_cost_time() = 0;
  virtual int is_llm_env_meet() = 0;

 protected:
  // Tokens fed to and sampled by one evaluation step.
  std::vector<int> tokens_;
  // A token history some backends keep (their repeat-penalty window).
  std::vector<int> token_window_;
};

class QEL_EXPORT BackendCreator {
 public:
  virtual ~BackendCreator() = default;
  // A new backend on the heap, owned by the caller.
  virtual LLMBackend* create() const = 0;
};

}  // namespace qel
