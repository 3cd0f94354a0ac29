// The two-half evaluation of a model described by the binary parameter file: its numbers come from the
// context's configuration, its graph files are named after the directory and the cache variant, its
// position counter and cache offset live in the context, and every prompt starts a new sequence.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_eval_chunk2_base.h"

namespace qel {

class APUEvalChunk2 : public APUEvalChunk2Base {
 public:
  APUEvalChunk2() : APUEvalChunk2Base(false) {}

  // `path` is the cache variant ("512c", "2048c" or another) handed on to load_model_graph.
  int load_model(const char* path) override;
  // Names the four graphs after `path` (a directory) and `variant` and loads them. 0 or 1.
  int load_model_graph(const char* path, std::string variant) override;
  // Clears the cached positions first: every prompt is a new sequence.
  int eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) override;
  int eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) override;

  // Prompt half 1, prompt half 2, decode half 1, decode half 2 for directory `dir` and `variant`; the
  // "512c" and "2048c" decode half 1 falls back to its scrambled "encoder" file when the plain one
  // cannot be opened.
  static std::array<std::string, 4> graph_names(const std::string& dir, const std::string& variant);

 protected:
  int32_t& positions() override;
  int32_t& cache_offset() override;
  const std::string& graph_path(int slot) const override;
};

}  // namespace qel
