// The two-half evaluation of a model described by the JSON configuration: graph, weights and embedding
// files and every number come from its parameter record, and positions are counted there too, so a
// prompt may follow earlier ones in the same cache.
#pragma once

#include <string>
#include <vector>

#include "llm_backend/apu/apu_eval_chunk2_base.h"

namespace qel {

class APUEvalChunk2JSON : public APUEvalChunk2Base {
 public:
  APUEvalChunk2JSON() : APUEvalChunk2Base(true) {}

  int load_model(const char* path) override;
  // Loads the record's four graphs; `path` must not be null and is otherwise unused. 0 or 1.
  int load_model_graph(const char* path, std::string variant) override;
  int eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) override;
  int eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) override;

 protected:
  int32_t& positions() override;
  int32_t& cache_offset() override;
  const std::string& graph_path(int slot) const override;
};

}  // namespace qel
