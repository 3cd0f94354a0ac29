// The sliding-window evaluation of the 3B backend: one prompt graph and one decode graph as in the plain
// evaluation, but the KV cache never runs out of room. When an append would push the graphs' view past
// the window limit, every head keeps its leading sink rows and its newest rows, drops the rows between
// and evaluation goes on, so decoding can run past the cache length. It keeps no prompt cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_base_eval.h"
#include "llm_backend/apu/apu_eval_buffer.h"
#include "llm_backend/apu/apu_kv_cache_ops.h"
#include "llm_backend/apu/dmabuf.h"
#include "llm_backend/common/half.h"

namespace qel {

class APUEvalSliding : public APUBaseEval {
 public:
  // Rows every slide leaves in place after the first chunk of a prompt (set by init).
  static constexpr int32_t kSinkRows = 140;

  APUEvalSliding();
  ~APUEvalSliding() override;
  APUEvalSliding(const APUEvalSliding&) = delete;
  APUEvalSliding& operator=(const APUEvalSliding&) = delete;

  int init(apu_llm_context_3b* context, const apu_eval_params* params) override;
  int load_model(const char* path) override;
  int load_model_graph(const char* path, std::string variant) override;
  int reload_graphs() override;
  int eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) override;
  // No prompt cache: does nothing and returns 0.
  int eval_model_prefill_reused(std::vector<int>& tokens, const llm_params_record* params,
                                size_t reused_tokens) override;
  // Never fails for lack of cache room: the window slides instead.
  int eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) override;
  int reuse_kv_cache(void* unused, int* keep_tokens) override;
  int export_statistics() override;
  // Clears the token history and positions; statistics and window limits stay.
  void reset_eval() override;
  void savePromptTokens(const std::vector<int>& tokens, int count) override;
  bool has_saved_prompt() override;
  void clear_saved_prompt() override;
  int findMatchingTokenCount(const std::vector<int>& tokens) override;
  void set_model_paths(const std::string& prompt_1, const std::string& prompt_2, const std::string& decode_1,
                       const std::string& decode_2) override;

  // Read-only views for tests.
  const apu_eval_params& params() const { return params_; }
  const KvSlidingState& sliding() const { return sliding_; }
  const std::vector<half>& logits() const { return logits_; }

 private:
  using BufferPtr = EvalBuffer;
  enum Graph { kPrompt1, kPrompt2, kDecode1, kDecode2 };

  struct Statistics {
    int64_t prompt_eval_us = 0;
    int32_t prompt_tokens = 0;
    int64_t model_eval_us = 0;
    int64_t decode_us = 0;
    int32_t decode_runs = 0;
    int32_t decoded_tokens = 0;
  };

  // One run's prompt or decode buffers.
  struct StepBuffers {
    BufferPtr embedding, rope, mask, logits;
    std::vector<BufferPtr> k_new, v_new;  // per layer
  };

  int inner_load_model(const char* path);
  // False (with a log line) until a load has succeeded: evaluation needs every buffer and graph input.
  bool loaded() const;
  bool check_params() const;
  bool allocate_buffers();
  bool read_embedding();
  bool build_rope();
  bool read_overture();
  bool load_graph(Graph g, const std::string& path, bool may_be_scrambled);
  bool load_scrambled_graph(const std::string& path, void** handle);
  void free_graph(Graph g);

  int inner_eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params);
  int inner_eval_model_decode(std::vector<int>& tokens);
  bool tokens_in_table(const std::vector<int>& tokens, size_t count) const;
  void embed(const std::vector<int>& tokens, size_t first, int count, StepBuffers& step) const;
  void gather_rope(StepBuffers& step, int rows, int32_t start) const;
  void open_cached_positions(StepBuffers& step, int rows, int32_t cached, int valid) const;
  bool run_graph(Graph g, StepBuffers& step);
  // Appends `rows` new rows of every layer through the sliding append; returns the rows slid away.
  int32_t append_rows(StepBuffers& step, int rows, int src_rows, bool first_chunk_rule);
  void convert_logits(const StepBuffers& step, int out_row, int logits_row);
  int sample(std::vector<int>& tokens, const llm_params_record* params, int rows);
  void release_all();

  apu_llm_context_3b* ctx_ = nullptr;
  apu_eval_params params_;
  std::vector<int> history_;
  int32_t token_total_ = 0;
  Statistics stats_;
  KvSlidingState sliding_;

  int32_t row_bytes_ = 0;    // one cached position of one head
  int32_t cache_bytes_ = 0;  // one layer's key (or value) cache
  int32_t n_vocab_ = 0;
  StepBuffers prompt_, decode_;
  std::vector<BufferPtr> k_cache_, v_cache_;  // per layer
  BufferPtr weights_;
  std::vector<uint16_t> rope_table_;
  void* graphs_[4] = {nullptr, nullptr, nullptr, nullptr};
  std::vector<uint8_t> embedding_;
  std::vector<char> scrambled_;
  std::vector<half> logits_;
  std::vector<uint8_t> overture_;
};

}  // namespace qel
