// The plain evaluation strategy of the 3B backend, and the base of the two-half, lookahead and
// speculative strategies: it loads one prompt graph and one decode graph with their shared weights,
// embedding and rotary tables, keeps one key and one value cache per layer, pushes prompts through the
// prompt graph in chunks of token_piece tokens and single steps through the decode graph, and samples
// the logits rows on the context's worker pool.
//
// Cache layout: every cache buffer holds n_head + 1 blocks of max_cache_len positions (a position is
// hidden_dim * cache_data_size bytes). The graphs read n_head windows of max_cache_len positions from
// byte kv_offset on; the valid positions of a head are the last `pos` of its window. New positions are
// written just past the end of each window and kv_offset then grows by them, so the windows slide into
// the spare block. Only the first chunk written into an empty cache without an overture goes to the tail
// of the windows at kv_offset 0 instead, leaving kv_offset where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_base_eval.h"
#include "llm_backend/apu/apu_eval_buffer.h"
#include "llm_backend/apu/apu_eval_params.h"
#include "llm_backend/apu/dmabuf.h"
#include "llm_backend/common/half.h"

namespace qel {

struct apu_llm_context_3b;
struct llm_params_record;

// The inputs and the logits output of one graph (the prompt graph or the decode graph).
struct apu_eval_io {
  EvalBuffer embedding;
  EvalBuffer rope;      // cos blocks then sin blocks, or only the cos blocks when split
  EvalBuffer rope_sin;  // the sin blocks when split
  EvalBuffer mask;
  EvalBuffer logits;
};

// Timing and counts since the last reset.
struct apu_eval_statistics {
  int64_t unused[3] = {0, 0, 0};
  int64_t t_prompt_eval_us = 0;
  int32_t n_prompt_tokens = 0;
  int64_t t_model_eval_us = 0;  // decode graph runs only
  int64_t t_decode_us = 0;      // whole decode steps
  int32_t n_decode_runs = 0;
  int32_t n_decoded = 0;  // tokens accepted by the strategies that decode several per run
};

// Byte sizes of the buffers and files, computed when the model loads.
struct apu_eval_sizes {
  int32_t shared_weights = 0;
  int32_t prompt_embedding = 0;
  int32_t prompt_rope = 0;  // the combined buffer, or each of cos and sin
  int32_t prompt_mask = 0;
  int32_t prompt_logits = 0;
  int32_t cache = 0;     // one layer's key (or value) cache
  int32_t new_rows = 0;  // one layer's key (or value) output
  int32_t decode_embedding = 0;
  int32_t decode_rope = 0;
  int32_t decode_mask = 0;
  int32_t decode_logits = 0;
  int32_t row = 0;  // one cached position of one head
};

// Graph handle slots.
enum apu_eval_graph : int { kPromptGraph0 = 0, kPromptGraph1 = 1, kDecodeGraph0 = 2, kDecodeGraph1 = 3 };

class APUEval : public APUBaseEval {
 public:
  APUEval() = default;
  ~APUEval() override;
  APUEval(const APUEval&) = delete;
  APUEval& operator=(const APUEval&) = delete;

  int init(apu_llm_context_3b* context, const apu_eval_params* params) override;
  int load_model(const char* path) override;
  int load_model_graph(const char* path, std::string variant) override;
  int reload_graphs() override;
  int eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) override;
  int eval_model_prefill_reused(std::vector<int>& tokens, const llm_params_record* params,
                                size_t reused_tokens) override;
  int eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) override;
  int reuse_kv_cache(void* unused, int* keep_tokens) override;
  int export_statistics() override;
  void reset_eval() override;
  void savePromptTokens(const std::vector<int>& tokens, int count) override;
  bool has_saved_prompt() override;
  void clear_saved_prompt() override;
  int findMatchingTokenCount(const std::vector<int>& tokens) override;
  void set_model_paths(const std::string& prompt_1, const std::string& prompt_2, const std::string& decode_1,
                       const std::string& decode_2) override;

  // Takes back the last n positions of the live cache (zeroing their rows); a negative n moves forward.
  void rollback_kv_cache(int n);

  // Read access for the strategies built on this one and for tests.
  const apu_eval_params& params() const { return params_; }
  const std::vector<int>& token_history() const { return history_; }
  int32_t token_total() const { return n_total_tokens_; }
  const apu_eval_statistics& statistics() const { return stats_; }
  const apu_eval_sizes& sizes() const { return sizes_; }
  void* graph(int slot) const { return graphs_[slot]; }
  const std::vector<half>& logits() const { return logits_; }

 protected:
  // Everything load_model loads: buffers, tables, weights and (through load_model_graph) the graphs.
  virtual int inner_load_model(const char* path);
  // Evaluates the whole prompt in chunks; the first `reused` tokens (whole chunks) are copied from the
  // saved prompt instead of run. Samples one row. 0, 1 or 4.
  int inner_eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params, size_t reused);
  // Runs the decode graph on the first decode_piece tokens and converts its decode_piece logits rows;
  // appends nothing and samples nothing. 0, 1 or 4.
  int inner_eval_model_decode(std::vector<int>& tokens);
  // Samples `rows` logits rows into `tokens` (replacing its content) and updates the history.
  int sample(std::vector<int>& tokens, const llm_params_record* params, int rows);

  // Loads `path` into graph slot `slot` (freeing what the slot held), descrambling a decode graph whose
  // path contains "encoder". False after the wrapper's own log line.
  bool load_graph(int slot, const std::string& path);
  // Reads, descrambles and loads a scrambled graph file into `*handle`.
  bool load_scrambled_graph(const std::string& path, void** handle);
  void free_graph(int slot);

  // Appends n new positions per head of every layer from the graph outputs (src_rows positions per head
  // in the output) and moves kv_offset past them; `cached` is the number of valid positions before them.
  void append_new_rows(int n, int src_rows, int cached);
  // Writes count embedding rows of `tokens` into `out` (tokens already checked against the table).
  void write_embeddings(const int* tokens, int count, DmaBuffer& out) const;
  // Fills count rotary rows from position `start`; rows at or past max_rope_len are zero.
  void write_rope(const apu_eval_io& io, int start, int count) const;
  // Converts logits row `out_row` of the graph output into logits row `row`.
  void convert_logits(const DmaBuffer& out, int out_row, int row);
  // True when the buffers of a loaded model are there; logs when not.
  bool loaded() const;
  // Leading whole chunks of `tokens` the saved prompt holds (0 without a complete save).
  size_t reusable_tokens(const std::vector<int>& tokens) const;
  // True when every token has a row in the embedding table; logs the first that has not.
  bool tokens_in_table(const int* tokens, int count) const;
  // Runs graph `slot` with `io`, the caches from kv_offset on, the adapter inputs and the weights.
  bool run_graph(int slot, const apu_eval_io& io, const EvalBufferList& k_outputs,
                 const EvalBufferList& v_outputs);
  // True when the context's configuration splits the rotary input into cos and sin buffers.
  bool split_rope() const;
  bool overture() const;
  int32_t vocab_rows() const;  // the model's n_vocab_size

  apu_llm_context_3b* ctx_ = nullptr;  // not owned; never touched by the destructor
  apu_eval_params params_;
  std::vector<int> history_;    // the last n_ctx tokens seen
  int32_t n_total_tokens_ = 0;  // tokens evaluated so far; the sampler's repeat window
  apu_eval_statistics stats_;

  apu_eval_io prompt_io_;
  EvalBufferList k_caches_, v_caches_;      // per layer
  EvalBufferList k_caches_2_, v_caches_2_;  // second half of a two-half model; empty here
  EvalBufferList k_outputs_, v_outputs_;    // per layer, the new positions of one run
  EvalBufferList k_outputs_2_, v_outputs_2_;
  EvalBufferList saved_k_, saved_v_;  // the saved prompt's caches
  EvalBuffer shared_weights_[2];      // this class uses the first
  apu_eval_io decode_io_;

  std::vector<uint16_t> rope_table_;  // max_rope_len rows of hidden_dim cos then hidden_dim sin
  void* graphs_[4] = {nullptr, nullptr, nullptr, nullptr};
  std::vector<uint8_t> embedding_;         // the embedding file
  const half* embedding_scales_ = nullptr;  // its scale section
  std::vector<char> scrambled_graph_;       // the last scrambled graph read
  std::vector<half> logits_;                // rows of n_vocab_size
  std::vector<uint8_t> overture_;           // the overture file, or empty
  apu_eval_sizes sizes_;

  std::vector<int> saved_prompt_tokens_;
  bool prompt_saved_ = false;
};

}  // namespace qel
