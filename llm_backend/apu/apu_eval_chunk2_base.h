// What the two evaluations of a model compiled as two half graphs share. The first half takes the token
// embeddings, holds the first n_layer / 2 layers and writes a hidden state; the second half takes that
// state, holds the next n_layer / 2 layers and writes the logits (with an odd n_layer the middle layer
// has no cache in either half). Every step runs both halves; each half has its own shared-weights file
// and its own key and value caches, laid out as in the plain evaluation. The graph handles live in the
// context (prompt half 1, prompt half 2, decode half 1, decode half 2).
//
// The numbers come from this object's parameter record (the binary-configured evaluation fills it from
// the context's configuration first); where the positions are counted is each evaluation's choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_eval.h"

namespace qel {

class APUEvalChunk2Base : public APUEval {
 public:
  int export_statistics() override;
  // The four graphs the context holds, from the files they were loaded from.
  int reload_graphs() override;

 protected:
  // `json`: the JSON-configured evaluation (its own log lines and limits).
  explicit APUEvalChunk2Base(bool json) : json_(json) {}

  // Cached positions and the cache byte offset of the graphs' view.
  virtual int32_t& positions() = 0;
  virtual int32_t& cache_offset() = 0;
  // The file of context graph slot `slot`, for loading it on demand.
  virtual const std::string& graph_path(int slot) const = 0;

  // Loads both weights files (under the performance lock), the embedding table, the rotary table of
  // `rope_rows` rows and every buffer, then the graphs through load_model_graph(model directory,
  // variant). 0 or 1.
  int load_halves(const char* variant, const std::string& weights_0, const std::string& weights_1,
                  const std::string& embedding, int32_t rope_rows);
  // Loads `path` into the context's graph slot `slot`, freeing the graph it held; a decode half 1 whose
  // path contains "encoder" is read scrambled.
  bool load_context_graph(int slot, const std::string& path);
  // Evaluates a prompt after the cached positions, or a single token; both sample one row. 0, 1 or 4.
  int prefill_halves(std::vector<int>& tokens, const llm_params_record* params);
  int decode_halves(std::vector<int>& tokens, const llm_params_record* params);

  int32_t half_layers() const { return params_.n_layer / 2; }

 private:
  bool check_numbers() const;
  // What load_halves does under the performance lock, from the weights files to the graphs; `start` is
  // when the load began.
  int load_locked(const char* variant, const std::string& weights_0, const std::string& weights_1,
                  const std::string& embedding, uint32_t start);
  bool allocate_half_buffers();
  bool load_missing(const int* slots, int count, const char* caller);
  void gather_rope(const apu_eval_io& io, int rows, int32_t start) const;
  // Runs half `half` (0 or 1) of graph slot `slot` on `io`.
  bool run_half(int slot, int half, const apu_eval_io& io, const EvalBuffer& hidden);
  void append_rows(int rows, int src_rows, bool first_chunk_rule);
  void log_total(int32_t pos, int n) const;
  void count_time(int n, uint32_t start_us);

  bool json_;
  EvalBuffer prompt_hidden_, decode_hidden_;
};

}  // namespace qel
