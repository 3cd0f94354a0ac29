/*
 * Loads and runs the 1B model. Loading reads the int4 embedding, builds the RoPE table, allocates
 * one uncached dma-buf per tensor, initialises the environment and loads the prompt graph.
 * Evaluation checks the count, the cache room and the ids, then either prefills in kChunk1b-token
 * passes or runs one decode step per token; each run reads the input, mask, RoPE rows and both
 * caches and writes a logits buffer. The prompt graph is released after each successful prefill
 * and loaded again on demand; the decode graph stays loaded until it is released.
 */
#include "llm_backend/apu/apu_1b_model.h"

#include <cstring>
#include <new>

#include "llm_backend/apu/apu_int4_embedding.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

constexpr int kPromptGraph = 0, kDecodeGraph = 1;

void embed(const apu_llm_context_1b* ctx, int token, uint16_t* out) {
  const Int4EmbeddingRow row = int4_embedding_row(ctx->embedding, ctx->c.vocab_size, ctx->c.hidden, token);
  dequant_int4_rows(kInt16Type, row.packed, row.scales, out, ctx->c.hidden);
}

bool load_graph(apu_llm_context_1b* ctx, int slot, const char* routine) {
  // A filled slot is reused: the prompt graph loaded at load time serves the first prefill, and
  // the decode graph stays loaded for later steps.
  if (ctx->graphs[slot] != nullptr) return true;
  const std::string& path = slot == kPromptGraph ? ctx->prompt_graph_path : ctx->decode_graph_path;
  if (nolk_load_model_internal(&ctx->graphs[slot], path.c_str(), ctx->power_level)) return true;
  QEL_LOGE("%s: nolk_load_model_internal failed", routine);
  return false;
}

// One run: input, mask, RoPE rows and the two caches in; the logits out.
bool run(apu_llm_context_1b* ctx, int slot, const SpecBufferPtr& input, const SpecBufferPtr& mask,
         const SpecBufferPtr& rope, const SpecBufferPtr& logits) {
  void* in_addrs[] = {input->data(), mask->data(), rope->data(), ctx->k_cache->data(), ctx->v_cache->data()};
  int in_fds[] = {input->fd(), mask->fd(), rope->fd(), ctx->k_cache->fd(), ctx->v_cache->fd()};
  void* out_addrs[] = {logits->data()};
  int out_fds[] = {logits->fd()};
  if (nolk_model_eval_usefd_internal(ctx->graphs[slot], in_addrs, in_fds, out_addrs, out_fds)) return true;
  QEL_LOGE("%s: nolk_model_eval_internal failed", "mtk_apu_model_eval_1b");
  return false;
}

// The graph's logits are half already: row `row` is copied as it is.
void copy_row(const apu_llm_context_1b* ctx, const SpecBufferPtr& logits, int row, half* out) {
  const size_t V = ctx->c.vocab_size;
  // row * V is computed in size_t: row 5 of a 50004-entry vocabulary starts 250020 halves in.
  std::memcpy(out, static_cast<const half*>(logits->data()) + row * V, V * sizeof(half));
}

int prefill(apu_llm_context_1b* ctx, const std::vector<int>& tokens, int N, half* out) {
  const int T = kChunk1b, W = kHeadDim1b;
  // A prefill starts a new sequence at position 0, so both masks are rebuilt and both caches are
  // zeroed before the graph is even loaded.
  init_causal_mask_1b(kInt16Type, u16(ctx->prompt_mask), T * (kCacheLen1b + T));
  fill_mask(kInt16Type, u16(ctx->decode_mask), kCacheLen1b + 1);
  std::memset(ctx->k_cache->data(), 0, ctx->k_cache->length());
  std::memset(ctx->v_cache->data(), 0, ctx->v_cache->length());
  if (!load_graph(ctx, kPromptGraph, "mtk_apu_model_eval_1b")) return 1;
  const size_t E = ctx->c.hidden;
  // Ceiling division: with N 70 and 32-token chunks, the passes take 32, 32 and 6 rows.
  const int passes = (N + T - 1) / T;
  // After the loop this holds the last pass's row count, so N 70 copies row 5 and N 64 copies row
  // 31.
  int rows = T;
  for (int i = 0; i < passes; ++i) {
    rows = std::min(T, N - i * T);
    // A short last pass zeroes the input first; otherwise rows 6 to 31 of N 70 would still hold
    // the previous pass's embeddings.
    if (rows < T) std::memset(ctx->prompt_input->data(), 0, ctx->prompt_input->length());
    for (int j = 0; j < rows; ++j) embed(ctx, tokens[i * T + j], u16(ctx->prompt_input) + j * E);
    std::memset(ctx->prompt_rope->data(), 0, ctx->prompt_rope->length());
    gather_rope_rows_split(kInt16Type, W, ctx->rope_table.data(), u16(ctx->prompt_rope), u16(ctx->prompt_rope) + T * W,
                           static_cast<size_t>(i) * T, rows);
    unmask_cached_positions_1b(kInt16Type, u16(ctx->prompt_mask), i * T, rows);
    if (!run(ctx, kPromptGraph, ctx->prompt_input, ctx->prompt_mask, ctx->prompt_rope, ctx->prompt_logits)) return 4;
  }
  copy_row(ctx, ctx->prompt_logits, rows - 1, out);
  // This runs only after success: a failed pass returns first and leaves the graph loaded for the
  // next attempt.
  release_graph(&ctx->graphs[kPromptGraph]);  // loaded again by the next prefill
  return 0;
}

int decode_step(apu_llm_context_1b* ctx, int token, int total, half* out) {
  if (!load_graph(ctx, kDecodeGraph, "mtk_apu_model_eval_1b")) return 1;
  embed(ctx, token, u16(ctx->decode_input));
  // total counts this token, so its own position is total - 1: position 10 and the first token
  // give total 11 and RoPE row 10.
  gather_rope_rows(kInt16Type, kHeadDim1b, ctx->rope_table.data(), u16(ctx->decode_rope), total - 1, 1);
  // Only prefill refills the decode mask, so each step builds on what the earlier steps set.
  unmask_cached_positions_row_1b(kInt16Type, u16(ctx->decode_mask), total);
  if (!run(ctx, kDecodeGraph, ctx->decode_input, ctx->decode_mask, ctx->decode_rope, ctx->decode_logits)) return 4;
  copy_row(ctx, ctx->decode_logits, 0, out);
  return 0;
}

}  // namespace

apu_llm_context_1b::~apu_llm_context_1b() { release_model_1b(this); }

void release_model_1b(apu_llm_context_1b* ctx) {
  std::vector<uint8_t>().swap(ctx->embedding);
  std::vector<uint16_t>().swap(ctx->rope_table);
  for (SpecBufferPtr* b : {&ctx->prompt_input, &ctx->prompt_rope, &ctx->prompt_mask, &ctx->k_cache, &ctx->v_cache,
                           &ctx->prompt_logits, &ctx->decode_input, &ctx->decode_rope, &ctx->decode_mask,
                           &ctx->decode_logits})
    release_dma_buffer(b);
  ctx->allocator.reset();  // after its buffers
  release_graphs(&ctx->graphs);
}

int mtk_apu_load_model_1b(apu_llm_context_1b* ctx, const char* prompt_path, const char* decode_path,
                          const char* embedding_path) {
  const uint32_t start = timing_clock_us();
  ctx->timing.start_us = start;
  ctx->prompt_graph_path = prompt_path;
  ctx->decode_graph_path = decode_path;
  ctx->graphs.assign(2, nullptr);
  ctx->prefill_pending = 1;
  ctx->rope_positions = 2048;
  // The embedding's size follows from c.vocab_size and c.hidden, so the constants must be set
  // before loading.
  if (!read_int4_embedding(embedding_path, ctx->c.vocab_size, ctx->c.hidden, &ctx->embedding)) return 1;
  try {
    ctx->rope_table.assign(static_cast<size_t>(ctx->rope_positions) * kHeadDim1b * 2, 0);
  } catch (const std::bad_alloc&) {
    log_refused("mtk_apu_load_model_1b", "out of memory");
    QEL_LOGE("alloc rope masklut failed.");
    return 1;
  }
  build_rope_table(kInt16Type, ctx->rope_table.data(), ctx->rope_positions, kHeadDim1b, 1.0f);
  // The allocator comes from the wrapper library, which is bound from this path on first use.
  npu_set_library_name(ctx->npu_library_path);
  ctx->allocator.reset(new DmaBufAllocator);
  // Byte sizes at two bytes per element; with the default constants, prompt_input is 32 * 4096 * 2
  // = 262144 bytes.
  const uint64_t T = kChunk1b, E = ctx->c.hidden, W = kHeadDim1b, L = kCacheLen1b, V = ctx->c.vocab_size;
  const std::pair<SpecBufferPtr*, uint64_t> wants[] = {
      {&ctx->prompt_input, T * E * 2},      {&ctx->prompt_rope, T * W * 4},
      {&ctx->prompt_mask, T * (L + T) * 2}, {&ctx->k_cache, ctx->c.cache_bytes},
      {&ctx->v_cache, ctx->c.cache_bytes},  {&ctx->prompt_logits, T * V * 2},
      {&ctx->decode_input, E * 2},          {&ctx->decode_rope, W * 4},
      {&ctx->decode_mask, kDecodeMaskBytes1b}, {&ctx->decode_logits, V * 2},
  };
  // The first failed allocation returns 1; buffers already made stay in the context until
  // release_model_1b, which the destructor calls.
  for (const auto& w : wants)
    if (!(*w.first = new_uncached_buffer(ctx->allocator.get(), w.second))) return 1;
  if (!nolk_env_init(ctx->npu_library_path)) {
    QEL_LOGE("%s: nolk_env_init failed.", "mtk_apu_load_model_1b");
    return 1;
  }
  if (!load_graph(ctx, kPromptGraph, "mtk_apu_load_model_1b")) return 1;
  record_load(ctx->timing, start, timing_clock_us());
  return 0;
}

int mtk_apu_model_eval_1b(apu_llm_context_1b* ctx, const std::vector<int>& tokens, const std::vector<int>& shape,
                          half* logits_out, int, int position) {
  const uint32_t start = timing_clock_us();
  // A shape with fewer than two entries gives 0 and is refused; tokens past shape[1] are ignored.
  const int N = shape.size() >= 2 ? shape[1] : 0;
  if (N <= 0 || static_cast<size_t>(N) > tokens.size() || position < 0) {
    QEL_LOGE("%s: bad token count %d", "mtk_apu_model_eval_1b", N);
    return 4;
  }
  // Computed in 64 bits, so a large position cannot wrap; a total equal to kCacheLen1b is still
  // accepted.
  const int64_t total = static_cast<int64_t>(position) + N;
  QEL_LOGD("total token num = %d, N = %d", static_cast<int>(total), N);
  if (total > kCacheLen1b) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", static_cast<int>(total), kCacheLen1b);
    return 4;
  }
  // Every id is checked before any run, so a refused list leaves the cache, the masks and the
  // prefill flag untouched.
  for (int i = 0; i < N; ++i) {
    if (tokens[i] < 0 || tokens[i] >= ctx->c.vocab_size) {
      QEL_LOGE("%s: token %d is outside the model's %d", "mtk_apu_model_eval_1b", tokens[i], ctx->c.vocab_size);
      return 4;
    }
  }
  int rc = 0;
  if (ctx->prefill_pending) {
    ctx->prefill_pending = 0;
    // The prefill ignores position and always fills from 0.
    rc = prefill(ctx, tokens, N, logits_out);
    if (rc != 0) ctx->prefill_pending = 1;  // nothing usable is cached: start over next time
  } else {
    // Every token of the list is fed, one decode step each.
    for (int i = 0; i < N && rc == 0; ++i) rc = decode_step(ctx, tokens[i], position + i + 1, logits_out);
  }
  if (rc == 0) record_eval(ctx->timing, N, start, timing_clock_us());
  return rc;
}

}  // namespace qel
