// Per-backend state of the HTP backends: the model context with its KV cache and tokenizer, the
// sampler's generator and logits, the timing counters and the flags other threads may touch. The 3B
// form adds the configuration-file and adapter state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm_backend/common/llm_backend.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/timing.h"
#include "llm_backend/htp/graph_set.h"
#include "llm_backend/htp/kv_cache.h"
#include "llm_backend/htp/llama_model_context.h"

namespace qel {

// Logits per position the model step writes; the models' vocabulary row.
constexpr int32_t kHtpLogitsWidth = 100096;

struct htp_llm_context {
  htp_llm_context() = default;
  htp_llm_context(const htp_llm_context&) = delete;
  htp_llm_context& operator=(const htp_llm_context&) = delete;
  // The model context goes before the cache it points into, then the tokenizer.
  virtual ~htp_llm_context();

  llm_timings timing;  // load, tokenize, sampling, prompt and decode counters
  std::unique_ptr<llama_model_context> model;
  std::unique_ptr<kv_cache> cache;
  void* tokenizer = nullptr;
  std::mt19937 rng;
  std::vector<float> logits;
  int32_t n_ctx = 1024;
  int32_t n_vocab = kHtpLogitsWidth;
  int32_t logits_width = kHtpLogitsWidth;
  int32_t first_eval_done = 0;
  std::string pending_text;  // text of sampled tokens not handed out yet
  std::string platform = "SM8650";
  std::mutex mutex;  // guards the backend's inquiry and interrupt flags
};

struct htp_3b_llm_context : htp_llm_context {
  bool config_file_present = false;
  std::string config_file_name = "tavrin_qcom_llm_config.json";
  std::string lora_name;
  std::string lora_dir;
  std::vector<std::string> lora_files;
  std::unordered_map<std::string, LoRA_config> lora_configs;
};

// The tokenizer every HTP model uses: the vocabulary at `vocab_path`, the llama special tokens and
// `added` as its added special tokens. false when the tokenizer cannot be opened (logged).
bool open_htp_tokenizer(htp_llm_context& ctx, const std::string& vocab_path, const std::vector<std::string>& added,
                        const char* op);
// The role tags the built-in configurations add to the tokenizer.
const std::vector<std::string>& htp_role_tags();

// The cache geometry both HTP models share, with the heads and width of the model.
void preset_htp_kv_cache(kv_cache& cache, int32_t n_heads, int32_t width, int32_t n_threads);

// The graph files of the five-part model in binding order (parts 5, 2, 3, 4) and the embedding table.
extern const char kHtpParamFiles[];
extern const char kHtpBinFiles[];
extern const char kHtpEmbeddingTable[];

// The context configuration both built-in configurations start from; names point at static text or
// at `record`, which must outlive the result.
llama_context_config htp_builtin_context_config(const llm_params_record& record);

// Creates the model context on the context's cache, allocates the cache buffers in the compact
// layout and loads the graphs under the load timer (`load_op` names that step in its messages):
// 0 ok, 1 failure (logged).
int create_and_load_model(htp_llm_context& ctx, const llama_context_config& cfg, const char* load_op);

}  // namespace qel
