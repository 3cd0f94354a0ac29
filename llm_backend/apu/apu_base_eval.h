// The evaluation strategy behind the 3B backend: the backend reaches the model only through these
// operations, in the order the backend calls them (init, load_model, then prefill and decode steps).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_eval_params.h"

namespace qel {

struct apu_llm_context_3b;
struct llm_params_record;

class APUBaseEval {
 public:
  virtual ~APUBaseEval() = default;
  // Keeps `context` (not owned) and copies `params`. Always 0.
  virtual int init(apu_llm_context_3b* context, const apu_eval_params* params) = 0;
  // 0 loaded, 1 failed.
  virtual int load_model(const char* path) = 0;
  // Loads every graph whose handle is empty; 0, or 1 (also for a null `path`).
  virtual int load_model_graph(const char* path, std::string variant) = 0;
  // After load_model: frees every graph the strategy runs (a draft model's too) and loads each again
  // at the context's current power level, so a power change reaches all of them. 0 or 1.
  virtual int reload_graphs() = 0;
  // The token vector holds the tokens to evaluate on entry and the sampled tokens on return; 0, 1 or 4.
  virtual int eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) = 0;
  virtual int eval_model_prefill_reused(std::vector<int>& tokens, const llm_params_record* params,
                                        size_t reused_tokens) = 0;
  virtual int eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) = 0;
  virtual int reuse_kv_cache(void* unused, int* keep_tokens) = 0;
  virtual int export_statistics() = 0;
  virtual void reset_eval() = 0;
  virtual void savePromptTokens(const std::vector<int>& tokens, int count) = 0;
  virtual bool has_saved_prompt() = 0;
  virtual void clear_saved_prompt() = 0;
  virtual int findMatchingTokenCount(const std::vector<int>& tokens) = 0;
  // An empty path keeps that graph; a new one frees the graph loaded from the old path.
  virtual void set_model_paths(const std::string& prompt_1, const std::string& prompt_2,
                               const std::string& decode_1, const std::string& decode_2) = 0;
};

}  // namespace qel
