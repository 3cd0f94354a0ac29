/*
 * Loads and runs the 7B model on the NPU as two halves, each with a prompt graph for chunks of
 * token_piece tokens and a decode graph for one token. Loading reads and checks the parameter
 * file, then, under the performance lock, reads the two shared weights files on four loader
 * threads while the embedding table, rope table and DMA buffers are set up and all four graphs are
 * loaded. Evaluation runs prefill while prefill_pending is set and afterwards one decode step per
 * token. Each run's new key and value rows are appended into the per-layer caches, and kv_offset
 * and total_tokens track the positions used.
 */
#include "llm_backend/apu/apu_7b_model_context.h"

#include <cstdio>
#include <cstring>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_int4_embedding.h"
#include "llm_backend/apu/apu_kv_cache_ops.h"
#include "llm_backend/apu/apu_perf_lock.h"
#include "llm_backend/apu/apu_size_limits.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/apu_weights_io.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/thread_start.h"

namespace qel {
namespace {

constexpr int64_t kMaxBuffer = 0x7FFFFFFF;  // offsets and sizes are passed as int

// Indexed by graph slot; mtk_apu_load_model_dla_7b joins each name to a directory.
const char* const kGraphNames[kGraphCount7b] = {
    "/llama_7b_decoder_128t_dma_small_0.dla",
    "/llama_7b_decoder_128t_dma_small_1.dla",
    "/llama_7b_decoder_dma_small_0.dla",
    "/llama_7b_decoder_dma_small_1.dla",
};

// Byte sizes of the buffers, from the parameters; a product that overflows is INT64_MAX.
struct Sizes7b {
  // Byte counts: with H=1, W=128, L=1024 and e=2, cache is 2*128*1024*2 = 524288 bytes, the size
  // of each per-layer K or V cache buffer.
  int64_t cache, new_rows, prompt_embedding, prompt_rope, prompt_mask, prompt_hidden, prompt_logits;
  int64_t decode_embedding, decode_rope, decode_logits, decode_hidden, rope_table, embedding, all_caches;
  explicit Sizes7b(const apu_model_param_7b& p) {
    const int64_t E = p.embedding_len, T = p.token_piece, L = p.max_cache_len, W = p.hidden_dim, H = p.n_head,
                  e = p.cache_data_size, V = p.n_vocab_size;
    cache = checked_product({H + 1, W, L, e});
    new_rows = checked_product({H, e, T, W});
    prompt_embedding = checked_product({T, E, 2});
    prompt_rope = checked_product({T, W, 4});
    prompt_mask = checked_product({T, T + L, 2});
    prompt_hidden = prompt_embedding;
    prompt_logits = checked_product({T, V, 2});
    decode_embedding = checked_product({E, 2});
    decode_rope = checked_product({W, 2, 2});
    decode_logits = checked_product({V, 2});
    decode_hidden = decode_embedding;
    rope_table = checked_product({kRopeRows7b, W, 2, 2});
    embedding = checked_product({V, E});
    // A K and a V cache for every layer; load_after_threads allocates them as n_layer / 2 layers
    // in each of the two halves.
    all_caches = checked_product({2, p.n_layer, H + 1, W, L, e});
  }
};

int64_t now_us() { return timing_clock_us(); }

// The parameter file drives every size and index below, so it is checked before use.
bool param_is_usable(const apu_model_param_7b& p) {
  // A non-positive dimension would give zero or negative buffer sizes.
  if (p.n_vocab_size <= 0 || p.embedding_len <= 0 || p.max_cache_len <= 0 || p.n_head <= 0 ||
      p.hidden_dim <= 0 || p.n_layer <= 0 || p.token_piece <= 0 || p.cache_data_size <= 0)
    return false;
  // The two halves take n_layer / 2 layers each, so an odd count cannot be split.
  if (p.n_layer % 2 != 0 || p.embedding_len % 32 != 0) return false;
  // Prefill gathers rope rows up to c*T + T - 1 with c*T at most max_cache_len, so the table needs
  // max_cache_len + token_piece rows: 1024 + 128 = 1152 in the example.
  if (static_cast<int64_t>(p.max_cache_len) + p.token_piece > kRopeRows7b) return false;
  // The decode mask holds max_cache_len + 1 two-byte elements.
  if (p.mask_len < 0 || static_cast<int64_t>(p.mask_len) < 2 * (static_cast<int64_t>(p.max_cache_len) + 1))
    return false;
  // A NaN is unequal to itself, so a NaN scale is refused.
  if (!(p.output_scale == p.output_scale) || !(p.embedding_scalei == p.embedding_scalei)) return false;
  // Offsets and sizes reach the graphs as int; the decode buffers are no larger than the prompt's.
  const Sizes7b s(p);
  const std::pair<const char*, int64_t> buffers[] = {
      {"cache", s.cache},          {"new cache rows", s.new_rows},        {"prompt embedding", s.prompt_embedding},
      {"prompt rope", s.prompt_rope}, {"prompt mask", s.prompt_mask},     {"prompt logits", s.prompt_logits},
      {"rope table", s.rope_table}, {"embedding table", s.embedding},
  };
  for (const auto& b : buffers) {
    if (b.second > kMaxBuffer) {
      QEL_LOGE("the %s buffer of these parameters needs more than %lld bytes.", b.first,
               static_cast<long long>(kMaxBuffer));
      return false;
    }
  }
  // Every buffer fitting an int is not enough; the sum of all caches must also pass
  // cache_bytes_allowed.
  return cache_bytes_allowed(p.n_layer, s.all_caches);
}

// Null when allocation or mapping fails, so each caller tests the pointer.
DmaBufferPtr new_buffer(DmaBufAllocator* allocator, const char* heap, uint64_t size) {
  DmaBufferPtr b(new DmaBuffer);
  b->bind(allocator->handle());
  if (b->alloc(heap, size) != 0 || b->map(size) != 0) return nullptr;
  return b;
}

void release_buffer(DmaBufferPtr* b) {
  if (!*b) return;
  (*b)->unmap();
  (*b)->close();
  // The pointer is null afterwards, so releasing the same slot again does nothing.
  b->reset();
}

// Joins and forgets every loader thread, so the destructor finds none left.
void join_loaders(apu_llm_context_7b* ctx) {
  for (std::thread& t : ctx->loader_threads)
    if (t.joinable()) t.join();
  ctx->loader_threads.clear();
}

// Dequantizes the int4 row of `token` into embedding_len 16-bit values at `out`;
// mtk_apu_model_eval_7b has range-checked the token.
void embed(const apu_llm_context_7b* ctx, int token, uint16_t* out) {
  const apu_model_param_7b& p = ctx->param;
  const Int4EmbeddingRow row = int4_embedding_row(ctx->embedding, p.n_vocab_size, p.embedding_len, token);
  dequant_int4_embedding_row(kInt16Type, row.packed, row.scales, out, p.embedding_len, p.embedding_scalei);
}

// Runs one half: `first` is its first input, `out` its first output.
bool run_half(apu_llm_context_7b* ctx, int slot, int h, const DmaBufferPtr& first, const DmaBufferPtr& mask,
              const DmaBufferPtr& rope, const DmaBufferPtr& out) {
  const Sizes7b s(ctx->param);
  std::vector<void*> in_addrs, out_addrs;
  std::vector<int> in_fds, in_offsets, in_sizes, out_fds;
  auto add = [&](const DmaBuffer& b, int offset, int size) {
    in_addrs.push_back(b.data());
    in_fds.push_back(b.fd());
    in_offsets.push_back(offset);
    in_sizes.push_back(size);
  };
  // Inputs follow the order the graphs take them: first input, mask, rope, each K cache, each V
  // cache, adapter buffers while an adapter is active, then the half's shared weights; outputs are
  // the main output, then the new K and V rows.
  for (const DmaBufferPtr* b : {&first, &mask, &rope}) add(**b, 0, static_cast<int>((*b)->length()));
  const apu_half_buffers_7b& hb = ctx->halves[h];
  // The caches are passed from kv_offset on, so their size shrinks by the same amount: a
  // 524288-byte cache at offset 4096 is passed as 520192 bytes.
  const int cache_size = static_cast<int>(s.cache) - ctx->kv_offset;
  for (const auto& k : hb.k_cache) add(*k, ctx->kv_offset, cache_size);
  for (const auto& v : hb.v_cache) add(*v, ctx->kv_offset, cache_size);
  if (!ctx->current_adapter.empty())
    for (const auto& a : hb.adapters) add(*a, 0, static_cast<int>(ctx->adapter_buffer_size));
  add(*ctx->shared_weights[h], 0, static_cast<int>(ctx->shared_weights[h]->length()));
  auto put = [&](const DmaBuffer& b) {
    out_addrs.push_back(b.data());
    out_fds.push_back(b.fd());
  };
  put(*out);
  for (const auto& k : hb.k_new) put(*k);
  for (const auto& v : hb.v_new) put(*v);
  return nolk_model_eval_usefd_v3_internal(ctx->graph[slot], in_addrs.data(), in_fds.data(), in_offsets.data(),
                                           in_sizes.data(), out_addrs.data(), out_fds.data());
}

// Loads only empty slots, from the paths mtk_apu_load_model_dla_7b stored, so graphs freed by
// prefill or reset come back when needed.
bool load_missing(apu_llm_context_7b* ctx, int a, int b) {
  for (int slot : {a, b}) {
    if (ctx->graph[slot] != nullptr) continue;
    if (!nolk_load_model_internal(&ctx->graph[slot], ctx->graph_path[slot].c_str(), ctx->power_level)) {
      QEL_LOGE("%s: nolk_load_model_internal failed", "mtk_apu_model_eval_7b");
      return false;
    }
  }
  return true;
}

// Appends n new positions of every layer of both halves (source rows of src_positions each).
void append_rows(apu_llm_context_7b* ctx, int n, int use_offset, int src_positions) {
  const apu_model_param_7b& p = ctx->param;
  for (apu_half_buffers_7b& hb : ctx->halves)
    for (size_t l = 0; l < hb.k_cache.size(); ++l)
      for (auto pair : {std::make_pair(&hb.k_cache[l], &hb.k_new[l]), std::make_pair(&hb.v_cache[l], &hb.v_new[l])})
        append_kv_cache_rows_strided((*pair.first)->data(), (*pair.second)->data(), ctx->kv_offset, n, use_offset,
                                     p.max_cache_len, p.cache_data_size, src_positions, p.hidden_dim, p.n_head,
                                     ctx->append_past_end);
}

// Runs N tokens in chunks of T through both halves, leaving the last token's logits in logits_out:
// 0 on success, 1 when a graph fails to load, 4 when a run fails.
int prefill(apu_llm_context_7b* ctx, const std::vector<int>& tokens, int N, half* logits_out) {
  const apu_model_param_7b& p = ctx->param;
  const int T = p.token_piece, L = p.max_cache_len;
  const int position_bytes = p.hidden_dim * p.cache_data_size;
  // Cleared before any step; on a non-zero result mtk_apu_model_eval_7b sets it again.
  ctx->prefill_pending = 0;
  // Both masks and all caches start over, so a prefill after a reset sees empty caches; the prompt
  // mask has T*(L+T) elements and the decode mask L+1.
  init_causal_mask(kInt16Type, u16(ctx->prompt_mask), T * (L + T), L, T);
  fill_mask(kInt16Type, u16(ctx->decode_mask), L + 1);
  for (apu_half_buffers_7b& hb : ctx->halves)
    for (auto* list : {&hb.k_cache, &hb.v_cache})
      for (auto& c : *list) clear_kv_cache(c->data(), L, p.cache_data_size, p.hidden_dim, p.n_head);
  if (!load_missing(ctx, kPrompt0, kPrompt1)) return 1;

  auto run_both = [&]() {
    if (!run_half(ctx, kPrompt0, 0, ctx->prompt_embedding, ctx->prompt_mask, ctx->prompt_rope, ctx->prompt_hidden)) {
      QEL_LOGE("%s: nolk_model_32t0_eval_internal failed", "mtk_apu_model_eval_7b");
      return false;
    }
    if (!run_half(ctx, kPrompt1, 1, ctx->prompt_hidden, ctx->prompt_mask, ctx->prompt_rope, ctx->prompt_logits)) {
      QEL_LOGE("%s: nolk_model_32t1_eval_internal failed", "mtk_apu_model_eval_7b");
      return false;
    }
    return true;
  };
  auto logits_row = [&](int row) {
    const int16_t* q = static_cast<const int16_t*>(ctx->prompt_logits->data()) + static_cast<size_t>(row) * p.n_vocab_size;
    convert_logits_7b(q, p.n_vocab_size, p.output_scale, logits_out);
  };
  const size_t E = p.embedding_len;
  // Example: T=128 and N=300 give c=2 full chunks and a remainder r=44, run as a third, partly
  // filled chunk.
  const int c = N / T, r = N % T;
  for (int i = 0; i < c; ++i) {
    for (int j = 0; j < T; ++j) embed(ctx, tokens[i * T + j], u16(ctx->prompt_embedding) + j * E);
    gather_rope_rows(kInt16Type, p.hidden_dim, ctx->rope_table.data(), u16(ctx->prompt_rope), i * T, T);
    unmask_cached_positions(kInt16Type, u16(ctx->prompt_mask), i * T, T, L, T);
    if (!run_both()) return 4;
    append_rows(ctx, T, i, T);
    // kv_offset moves from the second chunk on: for N=300 it is 0 after chunk 0, 128 positions
    // after chunk 1 and 172 after the remainder, so max(N - T, 0) positions in all.
    if (i > 0) ctx->kv_offset += T * position_bytes;
    // With no remainder the logits come from the last row of the last full chunk.
    if (i == c - 1 && r == 0) logits_row(T - 1);
  }
  if (r > 0) {
    // Zeroing keeps the previous chunk's embeddings out of slots r to T-1.
    std::memset(ctx->prompt_embedding->data(), 0, ctx->prompt_embedding->length());
    for (int j = 0; j < r; ++j) embed(ctx, tokens[c * T + j], u16(ctx->prompt_embedding) + j * E);
    std::memset(ctx->prompt_rope->data(), 0, ctx->prompt_rope->length());
    gather_rope_rows(kInt16Type, p.hidden_dim, ctx->rope_table.data(), u16(ctx->prompt_rope), c * T, T);
    unmask_cached_positions(kInt16Type, u16(ctx->prompt_mask), c * T, r, L, T);
    if (!run_both()) return 4;
    logits_row(r - 1);
    append_rows(ctx, r, c, T);
    if (c > 0) ctx->kv_offset += r * position_bytes;
  }
  // The prompt graphs are unloaded after a successful prefill; load_missing loads them again for
  // the next one.
  free_graph_7b(ctx, kPrompt0);
  free_graph_7b(ctx, kPrompt1);
  return 0;
}

// One decode step of `token` at position `total` - 1 (total counting the token).
int decode_step(apu_llm_context_7b* ctx, int token, int total, half* logits_out) {
  const apu_model_param_7b& p = ctx->param;
  if (!load_missing(ctx, kDecode0, kDecode1)) return 1;
  embed(ctx, token, u16(ctx->decode_embedding));
  // Example: the 301st token (total 301) takes rope row 300, and the decode mask is opened up to
  // total positions.
  gather_rope_rows(kInt16Type, p.hidden_dim, ctx->rope_table.data(), u16(ctx->decode_rope), total - 1, 1);
  unmask_cached_positions_row(kInt16Type, u16(ctx->decode_mask), total, p.max_cache_len);
  // Only the two graph runs count toward model_eval_us.
  const int64_t start = now_us();
  if (!run_half(ctx, kDecode0, 0, ctx->decode_embedding, ctx->decode_mask, ctx->decode_rope, ctx->decode_hidden) ||
      !run_half(ctx, kDecode1, 1, ctx->decode_hidden, ctx->decode_mask, ctx->decode_rope, ctx->decode_logits)) {
    QEL_LOGE("%s: nolk_model_eval_1t_internal failed", "mtk_apu_model_eval_7b");
    // A failure returns before any row is appended or kv_offset moves, so the caches stay at the
    // last completed step.
    return 4;
  }
  ctx->timing.model_eval_us += static_cast<uint32_t>(now_us() - start);
  convert_logits_7b(static_cast<const int16_t*>(ctx->decode_logits->data()), p.n_vocab_size, p.output_scale,
                    logits_out);
  append_rows(ctx, 1, 1, 1);
  // One position, hidden_dim * cache_data_size bytes, per token.
  ctx->kv_offset += p.hidden_dim * p.cache_data_size;
  return 0;
}

}  // namespace

// Loader threads write into the shared weights buffers, so they are joined before anything is
// released.
apu_llm_context_7b::~apu_llm_context_7b() {
  for (std::thread& t : loader_threads)
    if (t.joinable()) t.join();
  for (int slot = 0; slot < kGraphCount7b; ++slot) free_graph_7b(this, slot);
  for (DmaBufferPtr* b : {&shared_weights[0], &shared_weights[1], &prompt_embedding, &prompt_rope, &prompt_mask,
                          &prompt_hidden, &prompt_logits, &decode_embedding, &decode_rope, &decode_mask,
                          &decode_logits, &decode_hidden})
    release_buffer(b);
  for (apu_half_buffers_7b& hb : halves)
    for (auto* list : {&hb.k_cache, &hb.v_cache, &hb.k_new, &hb.v_new, &hb.adapters}) free_dma_buffers(list);
  allocator.reset();  // after its buffers
}

void free_graph_7b(apu_llm_context_7b* ctx, int slot) {
  // An empty slot is left null without a call, so freeing a slot twice does nothing more.
  if (ctx->graph[slot] != nullptr) nolk_npu_deinit_common(&ctx->graph[slot]);
  ctx->graph[slot] = nullptr;
}

void free_dma_buffers(std::vector<DmaBufferPtr>* list) {
  for (DmaBufferPtr& b : *list) release_buffer(&b);
  list->clear();
}

// Example: n = 32003 sends 32000 values through the fp16 scale and multiplies the last 3 by the
// float scale.
void convert_logits_7b(const int16_t* q, int n, float output_scale, half* out) {
  const half scale = static_cast<half>(output_scale);
  const int grouped = n - n % 8;
  // The product of two fp16 values is exact in float, so one rounding equals an fp16 multiply.
  for (int i = 0; i < grouped; ++i)
    out[i] = static_cast<half>(static_cast<float>(scale) * static_cast<float>(static_cast<half>(q[i])));
  for (int i = grouped; i < n; ++i) out[i] = static_cast<half>(static_cast<float>(q[i]) * output_scale);
}

// Returns true on failure and false on success; ctx->param is written only after the whole struct
// is read and passes param_is_usable, so a rejected file leaves it as it was.
bool load_model_param_7b(apu_llm_context_7b* ctx, const std::string& model_dir) {
  const std::string path = model_dir + "/llama7b_model_param.bin";
  std::FILE* f = nullptr;
  const nolkfile::Opened opened = nolkfile::open_regular("load_model_param_7b", log_refused, &f, path);
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing)
      QEL_LOGE("open tavrin_7b_model_param file failed, file name = %s", path.c_str());
    return true;
  }
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // A shorter file is refused before reading; a longer one is read only for its first
  // sizeof(apu_model_param_7b) bytes.
  if (size < static_cast<long>(sizeof(apu_model_param_7b))) {
    std::fclose(f);
    QEL_LOGE("param file may error.");
    return true;
  }
  apu_model_param_7b p;
  const size_t got = std::fread(&p, sizeof p, 1, f);
  std::fclose(f);
  if (got != 1) {
    QEL_LOGE("read tavrin7b_model_param failed.");
    return true;
  }
  QEL_LOGD("n_vocab_size = %d", p.n_vocab_size);
  QEL_LOGD("embedding_len = %d", p.embedding_len);
  QEL_LOGD("max_cache_len = %d", p.max_cache_len);
  QEL_LOGD("n_head = %d", p.n_head);
  QEL_LOGD("hidden_dim = %d", p.hidden_dim);
  QEL_LOGD("n_layer = %d", p.n_layer);
  QEL_LOGD("token_piece = %d", p.token_piece);
  QEL_LOGD("cache_data_size = %d", p.cache_data_size);
  QEL_LOGD("output_scale = %0.7f", p.output_scale);
  QEL_LOGD("embedding_scalei = %0.7f", p.embedding_scalei);
  if (!param_is_usable(p)) {
    QEL_LOGE("param file may error.");
    return true;
  }
  ctx->param = p;
  return false;
}

int mtk_apu_load_model_dla_7b(apu_llm_context_7b* ctx, const char* directory) {
  if (directory == nullptr) return 1;
  // All four paths are stored before loading, so load_missing can reload any slot later; a failure
  // returns 1 and leaves slots already loaded in place.
  for (int slot = 0; slot < kGraphCount7b; ++slot) ctx->graph_path[slot] = std::string(directory) + kGraphNames[slot];
  for (int slot = 0; slot < kGraphCount7b; ++slot) {
    if (!nolk_load_model_internal(&ctx->graph[slot], ctx->graph_path[slot].c_str(), ctx->power_level)) {
      QEL_LOGE("%s: nolk_load_model_internal failed", "mtk_apu_load_model_dla_7b");
      return 1;
    }
  }
  return 0;
}

namespace {

// Steps after the loader threads start; the caller joins them whatever this returns.
bool load_after_threads(apu_llm_context_7b* ctx, const char* embedding_path) {
  const apu_model_param_7b& p = ctx->param;
  if (!read_int4_embedding(embedding_path, p.n_vocab_size, p.embedding_len, &ctx->embedding)) return false;
  try {
    // kRopeRows7b rows of hidden_dim * 2 16-bit values; a failed allocation becomes false instead
    // of an exception.
    ctx->rope_table.assign(static_cast<size_t>(kRopeRows7b) * p.hidden_dim * 2, 0);
  } catch (const std::bad_alloc&) {
    log_refused("load_after_threads", "out of memory");
    QEL_LOGE("alloc rope masklut failed.");
    return false;
  }
  build_rope_table(kInt16Type, ctx->rope_table.data(), kRopeRows7b, p.hidden_dim, 1.0f);

  const Sizes7b s(p);
  DmaBufAllocator* a = ctx->allocator.get();
  struct Want {
    DmaBufferPtr* slot;
    const char* heap;
    int64_t size;
  };
  // Buffers the graphs write (hidden states and logits) come from the cached heap, the ones filled
  // on the CPU from the uncached heap.
  const Want wants[] = {
      {&ctx->prompt_embedding, kDmaHeapUncached, s.prompt_embedding},
      {&ctx->prompt_rope, kDmaHeapUncached, s.prompt_rope},
      {&ctx->prompt_mask, kDmaHeapUncached, s.prompt_mask},
      {&ctx->prompt_hidden, kDmaHeapCached, s.prompt_hidden},
      {&ctx->prompt_logits, kDmaHeapCached, s.prompt_logits},
      {&ctx->decode_embedding, kDmaHeapUncached, s.decode_embedding},
      {&ctx->decode_rope, kDmaHeapUncached, s.decode_rope},
      {&ctx->decode_mask, kDmaHeapUncached, int64_t{p.mask_len}},
      {&ctx->decode_logits, kDmaHeapCached, s.decode_logits},
      {&ctx->decode_hidden, kDmaHeapCached, s.decode_hidden},
  };
  // The first failed allocation ends the setup; buffers already made stay in ctx for the
  // destructor to release.
  for (const Want& w : wants)
    if (!(*w.slot = new_buffer(a, w.heap, w.size))) return false;
  for (apu_half_buffers_7b& hb : ctx->halves) {
    // Each half gets n_layer / 2 layers, each with a K and V cache and a K and V buffer for new
    // rows.
    for (int l = 0; l < p.n_layer / 2; ++l) {
      for (auto* list : {&hb.k_cache, &hb.v_cache}) {
        list->push_back(new_buffer(a, kDmaHeapUncached, s.cache));
        if (!list->back()) return false;
      }
      for (auto* list : {&hb.k_new, &hb.v_new}) {
        list->push_back(new_buffer(a, kDmaHeapCached, s.new_rows));
        if (!list->back()) return false;
      }
    }
  }
  // One fp16 value per vocabulary entry, as convert_logits_7b writes them.
  ctx->logits.assign(p.n_vocab_size, static_cast<half>(0.0f));

  if (!nolk_env_init(ctx->npu_library_path)) {
    QEL_LOGE("%s: nolk_env_init failed.", "mtk_apu_load_model_7b");
    return false;
  }
  if (mtk_apu_load_model_dla_7b(ctx, ctx->model_dir.c_str()) != 0) {
    QEL_LOGE("%s: nolk_load_model_internal failed", "mtk_apu_load_model_7b");
    return false;
  }
  return true;
}

// The shared weights, read by loader threads while the rest of the model is set up: false once loaded,
// true on failure (logged). The caller holds the performance lock.
bool load_weights_and_model_7b(apu_llm_context_7b* ctx, const char* embedding_path, uint32_t start) {
  int sizes[2] = {};
  for (int h = 0; h < 2; ++h) {
    sizes[h] = get_file_size(ctx->shared_weights_path[h].c_str());
    if (sizes[h] <= 0) {
      // Below 0 the open failed for want of memory, which get_file_size has said.
      if (sizes[h] == 0 && h == 0) QEL_LOGE("weights file0 open failed.");
      if (sizes[h] == 0 && h == 1) QEL_LOGE("weights file1 open failed.");
      return true;
    }
    ctx->shared_weights[h] = new_buffer(ctx->allocator.get(), kDmaHeapUncached, static_cast<uint64_t>(sizes[h]));
    if (!ctx->shared_weights[h]) return true;
  }
  int rc = 0;
  bool loaded = false;
  try {
    bool started = true;
    for (int h = 0; h < 2 && started; ++h) {
      char* dst = static_cast<char*>(ctx->shared_weights[h]->data());
      // Each file is read by two threads: for 1001 bytes, one reads 500 bytes from offset 0 and
      // the other 501 from offset 500.
      const int first = sizes[h] / 2;
      const std::string& path = ctx->shared_weights_path[h];
      started = start_thread(ctx->loader_threads, "load weights", read_file_region, dst, path, 0, first, &rc) &&
                start_thread(ctx->loader_threads, "load weights", read_file_region, dst + first, path, first,
                             sizes[h] - first, &rc);
    }
    // A loader thread the system refused fails the load once the started ones are joined.
    loaded = started && load_after_threads(ctx, embedding_path);
  } catch (...) {
    // The loaders write `rc`, which must outlive them.
    join_loaders(ctx);
    throw;
  }
  // Joined on every path before rc is read.
  join_loaders(ctx);
  if (loaded && rc < 0) QEL_LOGE("load weights file failed.");
  // Timing is recorded only after a complete load.
  if (!loaded || rc < 0) return true;
  const uint32_t end = timing_clock_us();
  QEL_LOGD("load shared weights time = %0.3f ms", static_cast<uint32_t>(end - start) / 1000.0);
  record_load(ctx->timing.t, start, end);
  return false;
}

}  // namespace

// Returns true on failure. Graph slots are cleared and the counters set first, so load_missing and
// free_graph_7b see empty slots and the first evaluation runs prefill.
bool mtk_apu_load_model_7b(apu_llm_context_7b* ctx, const char* embedding_path) {
  const uint32_t start = timing_clock_us();
  ctx->timing.t.start_us = start;
  for (void*& g : ctx->graph) g = nullptr;
  // The allocator comes from the wrapper library, which is bound from this path on first use.
  npu_set_library_name(ctx->npu_library_path);
  ctx->allocator.reset(new DmaBufAllocator);
  ctx->prefill_pending = 1;
  ctx->total_tokens = 0;
  ctx->kv_offset = 0;
  ctx->shared_weights_path[0] = ctx->model_dir + "/shared_weights_7b_sorvu_0.bin";
  ctx->shared_weights_path[1] = ctx->model_dir + "/shared_weights_7b_sorvu_1.bin";
  return under_perf_lock_for_load([&] { return load_weights_and_model_7b(ctx, embedding_path, start); });
}

int mtk_apu_model_eval_7b(apu_llm_context_7b* ctx, const std::vector<int>& tokens, const std::vector<int>& shape,
                          half* logits_out) {
  const uint32_t start = timing_clock_us();
  // N comes from shape[1], as in the {1, n} the backend passes; only the first N tokens are read.
  const int N = shape.size() >= 2 ? shape[1] : 0;
  if (N <= 0 || static_cast<size_t>(N) > tokens.size()) {
    QEL_LOGE("%s: bad token count %d", "mtk_apu_model_eval_7b", N);
    return 4;
  }
  const apu_model_param_7b& p = ctx->param;
  const int before = ctx->total_tokens;
  ctx->total_tokens += N;
  QEL_LOGD("total token num = %d, N = %d", ctx->total_tokens, N);
  // Example: with max_cache_len 1024 and 1000 positions used, N = 30 would reach 1030 and is
  // refused, leaving total_tokens at 1000.
  if (ctx->total_tokens > p.max_cache_len) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", ctx->total_tokens, p.max_cache_len);
    ctx->total_tokens = before;  // nothing was run, so the positions stay where they were
    return 4;
  }
  for (int i = 0; i < N; ++i) {
    // Every token is checked before any run, since embed indexes the embedding table with it.
    if (tokens[i] < 0 || tokens[i] >= p.n_vocab_size) {
      QEL_LOGE("%s: token %d is outside the model's %d", "mtk_apu_model_eval_7b", tokens[i], p.n_vocab_size);
      ctx->total_tokens = before;
      return 4;
    }
  }
  int rc = 0;
  if (ctx->prefill_pending) {
    rc = prefill(ctx, tokens, N, logits_out);
    // A failed prefill leaves nothing usable in the caches: the next evaluation starts over.
    if (rc != 0) {
      ctx->prefill_pending = 1;
      ctx->total_tokens = 0;
      ctx->kv_offset = 0;
    }
  } else {
    // Every token of a later prompt is fed, one decode step each, so positions and caches stay in step.
    for (int i = 0; i < N && rc == 0; ++i) {
      rc = decode_step(ctx, tokens[i], before + i + 1, logits_out);
      // total_tokens then counts only completed steps: failing at i = 2 of 5 leaves before + 2.
      if (rc != 0) ctx->total_tokens = before + i;
    }
  }
  // Timings count only successful evaluations.
  if (rc == 0) record_eval(ctx->timing.t, N, start, timing_clock_us());
  return rc;
}

}  // namespace qel
