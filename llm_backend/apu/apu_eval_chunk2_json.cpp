/*
 * Binds the two-half base evaluation to the parameter record. The position and cache-offset
 * counters the base advances are references into params_, so they live in the record. Each graph
 * slot resolves to one of the record's prompt or decode model paths. Loading passes the record's
 * two weights bins, embedding file and rope length to the base.
 */
#include "llm_backend/apu/apu_eval_chunk2_json.h"

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

// Returns a reference, so every advance the base makes is stored in params_.pos itself.
int32_t& APUEvalChunk2JSON::positions() { return params_.pos; }
int32_t& APUEvalChunk2JSON::cache_offset() { return params_.kv_offset; }

// kDecodeGraph1 and any slot not listed above fall to the default and get decode_models[1].
const std::string& APUEvalChunk2JSON::graph_path(int slot) const {
  switch (slot) {
    case kPromptGraph0: return params_.prompt_models[0];
    case kPromptGraph1: return params_.prompt_models[1];
    case kDecodeGraph0: return params_.decode_models[0];
    default: return params_.decode_models[1];
  }
}

int APUEvalChunk2JSON::load_model(const char* path) {
  // A null ctx_ returns 1 before any file is touched.
  if (ctx_ == nullptr) return 1;
  return load_halves(path, params_.share_weights_bins[0], params_.share_weights_bins[1], params_.embedding_bin,
                     params_.max_rope_len);
}

int APUEvalChunk2JSON::load_model_graph(const char* path, std::string) {
  if (path == nullptr) return 1;
  struct Step {
    int slot;
    const char* failure;
  };
  // Loads the decode graphs before the prompt graphs and stops at the first failure, so later
  // slots stay untouched.
  for (const Step& s : {Step{kDecodeGraph0, "%s: nolk_load_model_internal 1t0 failed"},
                        Step{kDecodeGraph1, "%s: nolk_load_model_internal 1t1 failed"},
                        Step{kPromptGraph0, "%s: nolk_load_model_internal 32t0 failed"},
                        Step{kPromptGraph1, "%s: nolk_load_model_internal 32t1 failed"}})
    if (!load_context_graph(s.slot, graph_path(s.slot))) {
      QEL_LOGE(s.failure, "load_model_graph");
      return 1;
    }
  return 0;
}

int APUEvalChunk2JSON::eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) {
  return prefill_halves(tokens, params);
}

int APUEvalChunk2JSON::eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) {
  return decode_halves(tokens, params);
}

}  // namespace qel
