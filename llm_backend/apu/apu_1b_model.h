// Model context of the 1B backend: one model in one graph part, with a 32-token prompt graph and a
// one-token decode graph, no shared-weights files, and one K and one V cache buffer for all layers
// that the graphs read and update in place.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "llm_backend/apu/apu_13b_model.h"
#include "llm_backend/common/half.h"
#include "llm_backend/common/timing.h"

namespace qel {

constexpr int kHeadDim1b = 128;
constexpr uint64_t kDecodeMaskBytes1b = 3216;

// The sizes fixed in the loader (chunk and cache length are those of the 1B tensor helpers).
struct apu_1b_constants {
  int32_t vocab_size = 50004;
  int32_t hidden = 4096;
  uint64_t cache_bytes = 268435456;  // the K or the V cache, all layers
};

struct apu_llm_context_1b {
  llm_timings timing;  // its tokenize time is the context's
  int32_t power_level = 100;
  std::string prompt_graph_path, decode_graph_path;
  std::vector<void*> graphs = {nullptr, nullptr};  // prompt, decode
  std::vector<uint8_t> embedding;                  // packed int4 rows, then the fp16 block scales
  std::vector<uint16_t> rope_table;
  std::unique_ptr<DmaBufAllocator> allocator;
  SpecBufferPtr prompt_input, prompt_rope, prompt_mask, k_cache, v_cache, prompt_logits;
  SpecBufferPtr decode_input, decode_rope, decode_mask, decode_logits;
  void* tokenizer = nullptr;
  std::mt19937 rng;
  int32_t n_ctx = 0;
  std::string npu_library_path;
  std::string pending_text;
  int prefill_pending = 1;
  int32_t rope_positions = 2048;

  apu_1b_constants c;
  std::vector<half> logits;  // the row the backend samples

  apu_llm_context_1b() = default;
  apu_llm_context_1b(const apu_llm_context_1b&) = delete;
  apu_llm_context_1b& operator=(const apu_llm_context_1b&) = delete;
  ~apu_llm_context_1b();
};

// Tables, buffers, the environment and the prompt graph: 0, or 1 on failure.
int mtk_apu_load_model_1b(apu_llm_context_1b* ctx, const char* prompt_path, const char* decode_path,
                          const char* embedding_path);

// Runs shape[1] tokens from `position` (the tokens already evaluated): a prefill in chunks while the
// prefill is pending, else one decode step per token. The last token's row goes to `logits_out`.
// `token_bytes` is the size of one token id as callers pass it. 0, 1 when a graph cannot be loaded,
// 4 when the cache would overflow, a token is outside the model or a run fails.
int mtk_apu_model_eval_1b(apu_llm_context_1b* ctx, const std::vector<int>& tokens, const std::vector<int>& shape,
                          half* logits_out, int token_bytes, int position);

// Tables, every buffer, the allocator after them, and both graphs.
void release_model_1b(apu_llm_context_1b* ctx);

}  // namespace qel
