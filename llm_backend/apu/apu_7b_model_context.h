// Model context of the two-half 7B model: each half has a prompt graph (token_piece rows) and a decode
// graph (one row) sharing one weights file. It loads the graphs, weights, embedding and RoPE tables and
// every dma-buf, runs prefill in chunks and decode steps, and moves the new KV rows into the caches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "llm_backend/common/half.h"
#include "llm_backend/common/llm_backend.h"
#include "llm_backend/common/timing.h"
#include "llm_backend/apu/dmabuf.h"

namespace qel {

constexpr int kRopeRows7b = 2048;

// The fields of "llama7b_model_param.bin", in file order.
struct apu_model_param_7b {
  int32_t n_vocab_size = 50004;
  int32_t embedding_len = 4096;
  int32_t max_cache_len = 1024;
  int32_t n_head = 32;
  int32_t hidden_dim = 128;
  int32_t n_layer = 32;
  int32_t token_piece = 32;
  int32_t cache_data_size = 2;
  float output_scale = 0.0014282279f;
  float embedding_scalei = 61679.06f;
  int32_t mask_len = 2064;
};
static_assert(sizeof(apu_model_param_7b) == 44, "the parameter file is 11 four-byte fields");

// Graph slots: prompt half 0, prompt half 1, decode half 0, decode half 1.
enum apu_graph_7b : int { kPrompt0 = 0, kPrompt1 = 1, kDecode0 = 2, kDecode1 = 3, kGraphCount7b = 4 };

struct apu_timings_7b {
  llm_timings t;
  int64_t model_eval_us = 0;  // the two graph runs of every decode step
};

using DmaBufferPtr = std::unique_ptr<DmaBuffer>;

// The buffers one half reads and writes besides its first input and output.
struct apu_half_buffers_7b {
  std::vector<DmaBufferPtr> k_cache, v_cache;  // per layer of the half
  std::vector<DmaBufferPtr> k_new, v_new;      // per layer of the half
  std::vector<DmaBufferPtr> adapters;          // 2 * n_layer while an adapter is loaded
};

struct apu_llm_context_7b {
  apu_model_param_7b param;

  int32_t power_level = 100;
  std::string model_dir;
  std::string npu_library_path;
  std::string shared_weights_path[2];
  std::string graph_path[kGraphCount7b];
  void* graph[kGraphCount7b] = {};

  int prefill_pending = 1;
  int32_t total_tokens = 0;
  int32_t kv_offset = 0;  // O: bytes every cache view starts at
  bool append_past_end = false;

  std::unique_ptr<DmaBufAllocator> allocator;
  DmaBufferPtr shared_weights[2];
  DmaBufferPtr prompt_embedding, prompt_rope, prompt_mask, prompt_hidden, prompt_logits;
  DmaBufferPtr decode_embedding, decode_rope, decode_mask, decode_logits, decode_hidden;
  apu_half_buffers_7b halves[2];
  size_t adapter_buffer_size = 0;
  std::string current_adapter;
  std::map<std::string, LoRA_config> adapters;

  std::vector<uint8_t> embedding;  // packed int4 rows, then the fp16 block scales
  std::vector<uint16_t> rope_table;
  std::vector<std::thread> loader_threads;

  std::vector<half> logits;  // n_vocab_size entries, what the backend samples
  apu_timings_7b timing;

  // State of the backend around the model.
  std::mutex mutex;
  std::mt19937 rng;
  void* tokenizer = nullptr;
  std::string pending_text;
  int32_t n_ctx = 512;

  apu_llm_context_7b() = default;
  apu_llm_context_7b(const apu_llm_context_7b&) = delete;
  apu_llm_context_7b& operator=(const apu_llm_context_7b&) = delete;
  ~apu_llm_context_7b();
};

// Reads and checks "<dir>/llama7b_model_param.bin"; true on failure.
bool load_model_param_7b(apu_llm_context_7b* ctx, const std::string& model_dir);
// Loads the four graphs from `directory` (prompt 0, prompt 1, decode 0, decode 1): 0, or 1 at the first
// failure. Loaded graphs are not freed first.
int mtk_apu_load_model_dla_7b(apu_llm_context_7b* ctx, const char* directory);
// The whole load; true on failure (the context is then half-built and only fit for destruction).
bool mtk_apu_load_model_7b(apu_llm_context_7b* ctx, const char* embedding_path);
// Evaluates the tokens and leaves the last position's logits in `logits_out` (n_vocab_size entries):
// 0, 1 when a graph cannot be loaded, 4 when a run fails, a token is outside the model or the cache
// would overflow.
int mtk_apu_model_eval_7b(apu_llm_context_7b* ctx, const std::vector<int>& tokens, const std::vector<int>& shape,
                          half* logits_out);

// Frees one loaded graph slot (no-op when empty).
void free_graph_7b(apu_llm_context_7b* ctx, int slot);
// Unmaps, closes and frees every buffer of the list and empties it.
void free_dma_buffers(std::vector<DmaBufferPtr>* list);

// The int16 logits row in fp16: groups of eight as fp16(scale) * fp16(q) in fp16, the rest as
// fp16(q * scale) in float.
void convert_logits_7b(const int16_t* q, int n, float output_scale, half* out);

}  // namespace qel
