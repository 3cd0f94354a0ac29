/*
 * Loads and runs a model split into two half graphs. load_halves drops the old graphs and buffers
 * and checks the parameter record. Then, under the performance lock, load_locked reads both
 * weights files in the background while it builds the embedding table, the rotary table, the
 * caches and the input and output buffers, and loads the graphs. prefill_halves runs a prompt
 * through both halves in chunks of token_piece rows, and decode_halves runs one token. Each step
 * feeds run_half, appends new keys and values with append_rows, advances positions() and samples.
 * Graphs missing from the context are loaded on demand from graph_path.
 */
#include "llm_backend/apu/apu_eval_chunk2_base.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval_files.h"
#include "llm_backend/apu/apu_eval_rows.h"
#include "llm_backend/apu/apu_graph_call.h"
#include "llm_backend/apu/apu_kv_cache_ops.h"
#include "llm_backend/apu/apu_perf_lock.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/apu_weights_io.h"
#include "llm_backend/apu/apu_weights_loaders.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {
namespace {

// Views a buffer's bytes as 16-bit values, the element size that data_type_size is held to.
uint16_t* u16(const EvalBuffer& b) { return static_cast<uint16_t*>(b->data()); }

// Zero fails as well as overflow, since each size checked here becomes a dma-buffer length.
bool fits_int32(int64_t v) { return v > 0 && v <= INT32_MAX; }

}  // namespace

// Returns without copying, because count_time and decode_halves add their timings straight into
// the context.
int APUEvalChunk2Base::export_statistics() { return 0; }

// Rejects a record whose buffers cannot be sized: each length below must be positive and fit
// int32_t, the size type new_eval_buffer takes. Example: hidden_dim 128, cache_data_size 2, n_head
// 8 and max_cache_len 512 give row 256 and a cache of 9 × 256 × 512 = 1,179,648 bytes.
bool APUEvalChunk2Base::check_numbers() const {
  const apu_eval_params& p = params_;
  // A null context yields vocabulary 0, so the record is rejected.
  const int64_t V = ctx_ != nullptr ? ctx_->setup.config.n_vocab_size : 0;
  if (V <= 0 || p.embedding_len <= 0 || p.embedding_len % 32 != 0 || p.n_head <= 0 || p.hidden_dim <= 0 ||
      p.hidden_dim % 2 != 0 || p.n_layer < 2 || p.cache_data_size <= 0 || p.max_cache_len <= 0 ||
      p.token_piece <= 0 || p.decode_piece != 1) {
    QEL_LOGE("%s: invalid model parameters", "load_model");
    return false;
  }
  if ((p.data_type != 1 && p.data_type != 2) || p.data_type_size != 2) {
    QEL_LOGE("%s: unsupported data type %d of size %d", "load_model", p.data_type, p.data_type_size);
    return false;
  }
  const int64_t dts = 2, ml = p.max_cache_len, tp = p.token_piece, E = p.embedding_len;
  const int64_t row = static_cast<int64_t>(p.hidden_dim) * p.cache_data_size;
  for (int64_t size : {(p.n_head + 1) * row * ml, static_cast<int64_t>(p.n_head) * tp * row, tp * E * dts,
                       tp * (ml + tp) * dts, tp * V * dts, 2 * p.hidden_dim * tp * dts})
    if (!fits_int32(size)) {
      QEL_LOGE("%s: model buffers too large", "load_model");
      return false;
    }
  // The decode mask holds max_cache_len + 1 entries of 2 bytes, so max_cache_len 512 needs a
  // mask_len of at least 1026.
  if (p.mask_len < (ml + 1) * dts) {
    QEL_LOGE("%s: mask_len %d is smaller than one decode mask row", "load_model", p.mask_len);
    return false;
  }
  return true;
}

// The old graphs are handed to free_model_graphs and every buffer is released before the checks,
// so a rejected record keeps none of the previous load's buffers, and positions restart at 0.
int APUEvalChunk2Base::load_halves(const char* variant, const std::string& weights_0, const std::string& weights_1,
                                   const std::string& embedding, int32_t rope_rows) {
  const uint32_t start = timing_clock_us();
  free_model_graphs(*ctx_);
  for (EvalBuffer* b : {&prompt_io_.embedding, &prompt_io_.rope, &prompt_io_.rope_sin, &prompt_io_.mask,
                        &prompt_io_.logits, &decode_io_.embedding, &decode_io_.rope, &decode_io_.rope_sin,
                        &decode_io_.mask, &decode_io_.logits, &prompt_hidden_, &decode_hidden_, &shared_weights_[0],
                        &shared_weights_[1]})
    b->reset();
  cache_offset() = 0;
  ctx_->prefill_pending = true;
  positions() = 0;
  params_.max_rope_len = rope_rows;
  // The rotary table is sized as hidden_dim × rope_rows × 4 bytes; hidden_dim 128 with 2048 rows
  // gives 1,048,576.
  if (!check_numbers() || rope_rows <= 0 || !fits_int32(static_cast<int64_t>(params_.hidden_dim) * rope_rows * 4))
    return 1;

  return under_perf_lock_for_load([&] { return load_locked(variant, weights_0, weights_1, embedding, start); });
}

int APUEvalChunk2Base::load_locked(const char* variant, const std::string& weights_0, const std::string& weights_1,
                                   const std::string& embedding, uint32_t start) {
  const std::string weights[2] = {weights_0, weights_1};
  int sizes[2];
  void* allocator = ctx_->allocator ? ctx_->allocator->handle() : nullptr;
  for (int h = 0; h < 2; ++h) {
    // A size of 0 or less fails before any buffer is made.
    sizes[h] = get_file_size(weights[h].c_str());
    if (sizes[h] <= 0) return 1;
  }
  QEL_LOGD("unsupport adi, use normal dmabuffer load file.");
  for (int h = 0; h < 2; ++h)
    if (!(shared_weights_[h] = new_eval_buffer(allocator, kDmaHeapUncached, sizes[h]))) return 1;

  // Two loaders per weights file read its halves while the rest is set up; every exit joins them.
  const uint32_t weights_start = timing_clock_us();
  WeightsLoaders loaders;
  for (int h = 0; h < 2; ++h) loaders.start(static_cast<char*>(shared_weights_[h]->data()), weights[h], sizes[h]);

  int ret = 0;
  // values is the vocabulary size times embedding_len, and embedding_scales_ is taken to start
  // values / 2 elements into the table read below.
  const uint64_t values = static_cast<uint64_t>(ctx_->setup.config.n_vocab_size) * params_.embedding_len;
  if (!read_embedding_table(embedding, ctx_->setup.config.n_vocab_size, params_.embedding_len, &embedding_)) ret = 1;
  if (ret == 0) {
    embedding_scales_ = reinterpret_cast<const half*>(embedding_.data() + values / 2);
    if (!make_rope_table(params_.data_type, params_.hidden_dim, params_.max_rope_len, &rope_table_)) ret = 1;
  }
  if (ret == 0 && !allocate_half_buffers()) ret = 1;
  if (ret == 0) {
    // A null variant is passed on as an empty string, which APUEvalChunk2::graph_names treats like
    // any variant other than the two cache ones.
    ret = load_model_graph(ctx_->model_dir.c_str(), std::string(variant != nullptr ? variant : ""));
    if (ret != 0) QEL_LOGE("%s: nolk_load_model_internal failed", "load_model");
  }
  // join runs before either failure is reported. A setup failure then takes precedence over a
  // failed weights read.
  const bool weights_read = loaders.join();
  if (ret != 0) return ret;
  if (!weights_read) {
    QEL_LOGE("load weights file failed.");
    return 1;
  }
  QEL_LOGD("load shared weights time = %0.3f ms", static_cast<uint32_t>(timing_clock_us() - weights_start) / 1000.0);
  // t_load_us spans the whole load from load_halves, including waiting for the performance lock.
  ctx_->t_load_us = static_cast<uint32_t>(timing_clock_us() - start);
  return 0;
}

// Per half layer, the four cache lists get uncached buffers of (n_head + 1) × row × max_cache_len
// bytes, and the four output lists get cached buffers of n_head × token_piece × row bytes. Prompt
// buffers hold token_piece rows; decode buffers hold decode_piece rows.
bool APUEvalChunk2Base::allocate_half_buffers() {
  const apu_eval_params& p = params_;
  const int64_t dts = p.data_type_size, ml = p.max_cache_len, tp = p.token_piece, dp = p.decode_piece;
  const int64_t E = p.embedding_len, hd = p.hidden_dim, V = ctx_->setup.config.n_vocab_size;
  const int64_t row = hd * p.cache_data_size;
  void* allocator = ctx_->allocator ? ctx_->allocator->handle() : nullptr;
  bool ok = true;
  auto make = [&](EvalBuffer* b, const char* heap, int64_t size) {
    // No further buffer is made after the first failure. The narrowing cast keeps each size
    // because check_numbers bounded all of them.
    if (ok && !(*b = new_eval_buffer(allocator, heap, static_cast<int32_t>(size)))) ok = false;
  };
  for (EvalBufferList* list : {&k_caches_, &v_caches_, &k_caches_2_, &v_caches_2_, &k_outputs_, &v_outputs_,
                               &k_outputs_2_, &v_outputs_2_}) {
    const bool cache = list == &k_caches_ || list == &v_caches_ || list == &k_caches_2_ || list == &v_caches_2_;
    list->clear();
    list->resize(static_cast<size_t>(half_layers()));
    for (EvalBuffer& b : *list)
      make(&b, cache ? kDmaHeapUncached : kDmaHeapCached, cache ? (p.n_head + 1) * row * ml : p.n_head * tp * row);
  }
  make(&prompt_io_.embedding, kDmaHeapUncached, tp * E * dts);
  // Each rotary position takes two blocks of hidden_dim values, cos then sin, as gather_rope
  // writes them.
  make(&prompt_io_.rope, kDmaHeapUncached, hd * 2 * tp * dts);
  make(&prompt_io_.mask, kDmaHeapUncached, tp * (ml + tp) * dts);
  make(&prompt_hidden_, kDmaHeapCached, tp * E * dts);
  make(&prompt_io_.logits, kDmaHeapCached, tp * V * dts);
  make(&decode_io_.embedding, kDmaHeapUncached, dp * E * dts);
  make(&decode_io_.rope, kDmaHeapUncached, hd * 2 * dp * dts);
  make(&decode_io_.mask, kDmaHeapUncached, p.mask_len);
  make(&decode_hidden_, kDmaHeapCached, dp * E * dts);
  make(&decode_io_.logits, kDmaHeapCached, dp * V * dts);
  return ok;
}

// A graph still loaded in the slot is freed first, so reloading (as an adapter switch does) never
// leaks it.
bool APUEvalChunk2Base::load_context_graph(int slot, const std::string& path) {
  void*& handle = ctx_->graphs[slot];
  if (handle != nullptr) nolk_npu_deinit_common(&handle);
  handle = nullptr;
  // The handle is null before loading, so a failed load leaves the slot empty and load_missing
  // tries it again on the next evaluation.
  if (slot == kDecodeGraph0 && path.find("encoder") != std::string::npos) return load_scrambled_graph(path, &handle);
  return nolk_load_model_internal(&handle, path.c_str(), ctx_->apu_power);
}

int APUEvalChunk2Base::reload_graphs() {
  if (ctx_ == nullptr) return 1;
  // Every slot is freed and reloaded, not only the empty ones. The first failure stops the reload
  // and leaves the later slots empty.
  free_model_graphs(*ctx_);
  const int slots[4] = {kPromptGraph0, kPromptGraph1, kDecodeGraph0, kDecodeGraph1};
  return load_missing(slots, 4, "reload_graphs") ? 0 : 1;
}

bool APUEvalChunk2Base::load_missing(const int* slots, int count, const char* caller) {
  // Only slots whose handle is null are loaded, in the given order, stopping at the first failure.
  for (int i = 0; i < count; ++i)
    if (ctx_->graphs[slots[i]] == nullptr && !load_context_graph(slots[i], graph_path(slots[i]))) {
      QEL_LOGE("%s: nolk_load_model_internal failed", caller);
      return false;
    }
  return true;
}

// Rotary rows for positions start, start + 1, ... (cos blocks, then sin blocks); rows at or past the
// end of the table stay zero.
void APUEvalChunk2Base::gather_rope(const apu_eval_io& io, int rows, int32_t start) const {
  write_rope_rows(params_.data_type, params_.hidden_dim, rope_table_.data(), params_.max_rope_len, rows, start,
                  u16(io.rope));
}

// Half 0: embedding, mask, rotary, its key caches, its value caches, adapter group 0, weights 0 in;
// hidden state, new keys, new values out. Half 1 takes the hidden state and writes the logits.
bool APUEvalChunk2Base::run_half(int slot, int half, const apu_eval_io& io, const EvalBuffer& hidden) {
  GraphCall call;
  call.input(half == 0 ? *io.embedding : *hidden);
  call.input(*io.mask);
  call.input(*io.rope);
  // Each cache input is a view that starts offset bytes into the cache and runs to its end: with
  // offset 4096, a cache of length L is passed as L − 4096 bytes.
  const int offset = cache_offset();
  const EvalBufferList& keys = half == 0 ? k_caches_ : k_caches_2_;
  const EvalBufferList& values = half == 0 ? v_caches_ : v_caches_2_;
  for (const EvalBufferList* list : {&keys, &values})
    for (const EvalBuffer& c : *list) call.input(*c, offset, static_cast<int>(c->length()) - offset);
  // Adapter inputs: group 0 goes to the first half, group 1 to the second, only while both are there.
  const auto& groups = ctx_->lora_buffers;
  const auto& lengths = ctx_->lora_buffer_sizes;
  // Besides an adapter name, the configuration must have exactly two chunks and at least one
  // buffer length.
  if (!ctx_->lora_name.empty() && static_cast<int>(groups.size()) == ctx_->setup.config.chunk_num &&
      groups.size() == 2 && !groups[0].empty() && !groups[1].empty() && !lengths.empty())
    for (size_t j = 0; j < groups[half].size(); ++j)
      call.input(*groups[half][j], 0, static_cast<int>(lengths[j % lengths.size()]));
  call.input(*shared_weights_[half]);
  call.output(half == 0 ? *hidden : *io.logits);
  for (const EvalBuffer& k : half == 0 ? k_outputs_ : k_outputs_2_) call.output(*k);
  for (const EvalBuffer& v : half == 0 ? v_outputs_ : v_outputs_2_) call.output(*v);
  return call.run(ctx_->graphs[slot]);
}

// The first chunk of an empty cache takes the tails of the windows and leaves the offset; every other
// chunk goes after the window ends and moves it.
void APUEvalChunk2Base::append_rows(int rows, int src_rows, bool first_chunk_rule) {
  const apu_eval_params& p = params_;
  int32_t& offset = cache_offset();
  for (int i = 0; i < half_layers(); ++i)
    for (auto [cache, src] : {std::make_pair(&k_caches_[i], &k_outputs_[i]), std::make_pair(&k_caches_2_[i], &k_outputs_2_[i]),
                              std::make_pair(&v_caches_[i], &v_outputs_[i]), std::make_pair(&v_caches_2_[i], &v_outputs_2_[i])})
      append_kv_cache_rows_strided((*cache)->data(), (*src)->data(), offset, rows, first_chunk_rule ? 0 : 1,
                                   p.max_cache_len, p.cache_data_size, src_rows, p.hidden_dim, p.n_head, false);
  // Example: 4 rows with hidden_dim 128 and cache_data_size 2 move the offset 1024 bytes.
  if (!first_chunk_rule) offset += rows * p.hidden_dim * p.cache_data_size;
}

void APUEvalChunk2Base::log_total(int32_t pos, int n) const {
  // The JSON line logs the cached count, the other line the total after this call.
  if (json_)
    QEL_LOGD("APUEvalChunk2JSON total token num = %d, N = %d", pos, n);
  else
    QEL_LOGD("total token num = %d, N = %d", pos + n, n);
}

void APUEvalChunk2Base::count_time(int n, uint32_t start_us) {
  const uint32_t elapsed = timing_clock_us() - start_us;
  // A one-token prefill is counted here as a decode step.
  if (n == 1) {
    ctx_->t_eval_us += elapsed;
    ctx_->n_eval += 1;
  } else {
    ctx_->t_prompt_eval_us += elapsed;
    ctx_->n_prompt_tokens += n;
  }
}

// Returns 4 for rejected input or a failed graph run, 1 when a prompt graph cannot be loaded, and
// otherwise what sample returns.
int APUEvalChunk2Base::prefill_halves(std::vector<int>& tokens, const llm_params_record* params) {
  const uint32_t start = timing_clock_us();
  const apu_eval_params& p = params_;
  const int n = static_cast<int>(tokens.size());
  // The tokens enter the history before any check, so a rejected prompt is still recorded there.
  push_history(history_, tokens.data(), tokens.size());
  const int32_t pos = positions();
  log_total(pos, n);
  if (json_) QEL_LOGD("APUEvalChunk2JSON eval_params_.output_scale = %f", p.output_scale);
  if (n == 0) {
    QEL_LOGE("%s: no tokens to evaluate", "eval_model_prefill");
    return 4;
  }
  const int ml = p.max_cache_len, tp = p.token_piece, type = p.data_type;
  // Both limits are checked before anything is written: the prompt must fit after the cached
  // positions in both the cache and the rotary table.
  if (static_cast<int64_t>(n) + pos > ml) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", json_ ? pos : pos + n, ml);
    return 4;
  }
  if (!tokens_in_table(tokens.data(), n)) return 4;
  if (static_cast<int64_t>(pos) + n > p.max_rope_len) {
    QEL_LOGE("%s: positions up to %d exceed the rotary table of %d rows", "eval_model_prefill", pos + n, p.max_rope_len);
    return 4;
  }
  // A new sequence zeroes the rotary and mask inputs and every cache, then fills the decode mask
  // for max_cache_len + 1 entries.
  if (pos == 0) {
    for (const EvalBuffer* b : {&prompt_io_.rope, &prompt_io_.mask, &decode_io_.rope, &decode_io_.mask})
      std::memset((*b)->data(), 0, (*b)->length());
    fill_mask(type, u16(decode_io_.mask), ml + 1);
    for (EvalBufferList* list : {&k_caches_, &v_caches_, &k_caches_2_, &v_caches_2_})
      for (EvalBuffer& b : *list) std::memset(b->data(), 0, b->length());
  }
  const int prompt_slots[2] = {kPromptGraph0, kPromptGraph1};
  if (!load_missing(prompt_slots, 2, "eval_model_prefill")) return 1;

  // Earlier chunks of a prompt that fails moved the offset: the next prompt must append where this began.
  const int32_t offset_before = cache_offset();
  // Example: 10 tokens with token_piece 4 run as chunks of 4, 4 and 2 rows. The last chunk's
  // embedding buffer is zeroed first, so its two padding rows carry no stale embeddings.
  for (int done = 0; done < n;) {
    const int rows = std::min(tp, n - done);
    if (rows < tp) std::memset(prompt_io_.embedding->data(), 0, prompt_io_.embedding->length());
    write_embeddings(tokens.data() + done, rows, *prompt_io_.embedding);
    gather_rope(prompt_io_, tp, pos + done);
    // Padding rows of an earlier prompt's last chunk stay masked otherwise: start from the causal mask.
    init_causal_mask(type, u16(prompt_io_.mask), tp * (ml + tp), ml, tp);
    unmask_cached_positions(type, u16(prompt_io_.mask), pos + done, rows, ml, tp);
    if (!run_half(kPromptGraph0, 0, prompt_io_, prompt_hidden_)) {
      QEL_LOGE("%s: nolk_model_32t0_eval_internal failed", "eval_model_prefill");
      cache_offset() = offset_before;
      return 4;
    }
    if (!run_half(kPromptGraph1, 1, prompt_io_, prompt_hidden_)) {
      QEL_LOGE("%s: nolk_model_32t1_eval_internal failed", "eval_model_prefill");
      cache_offset() = offset_before;
      return 4;
    }
    // Logits are converted only after the last chunk, from its last real row: row 1 of the 2-row
    // chunk in the example.
    if (done + rows == n) convert_logits(*prompt_io_.logits, rows - 1, 0);
    // done == 0 && pos == 0 marks the one chunk that leaves the offset where it is.
    append_rows(rows, tp, done == 0 && pos == 0);
    done += rows;
  }
  // The position counter moves only after every chunk ran.
  positions() = pos + n;
  count_time(n, start);
  return sample(tokens, params, 1);
}

// Uses the same return codes as prefill_halves; the time of the graph runs alone is also added to
// t_model_eval_us.
int APUEvalChunk2Base::decode_halves(std::vector<int>& tokens, const llm_params_record* params) {
  const uint32_t start = timing_clock_us();
  const apu_eval_params& p = params_;
  const int n = static_cast<int>(tokens.size());
  const int32_t pos = positions();
  log_total(pos, n);
  // Only one token is embedded per step; more would be counted but never evaluated.
  if (n != 1) {
    QEL_LOGE("%s: a decode step takes one token, not %d", "eval_model_decode", n);
    return 4;
  }
  // pos + 1 must stay within both the cache and the rotary table.
  if (pos + 1 > p.max_cache_len) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", json_ ? pos : pos + 1, p.max_cache_len);
    return 4;
  }
  if (!tokens_in_table(tokens.data(), 1)) return 4;
  if (pos + 1 > p.max_rope_len) {
    QEL_LOGE("%s: positions up to %d exceed the rotary table of %d rows", "eval_model_decode", pos + 1, p.max_rope_len);
    return 4;
  }
  const int decode_slots[2] = {kDecodeGraph0, kDecodeGraph1};
  if (!load_missing(decode_slots, 2, "eval_model_decode")) return 1;
  write_embeddings(tokens.data(), 1, *decode_io_.embedding);
  gather_rope(decode_io_, 1, pos);
  // The decode mask row is opened for pos + 1 positions: the cached ones and this token.
  unmask_cached_positions_row(p.data_type, u16(decode_io_.mask), pos + 1, p.max_cache_len);
  const uint32_t run_start = timing_clock_us();
  // The second half runs only if the first succeeded. On failure nothing is appended and the
  // position stays, so the same step can be run again.
  if (!run_half(kDecodeGraph0, 0, decode_io_, decode_hidden_) || !run_half(kDecodeGraph1, 1, decode_io_, decode_hidden_)) {
    QEL_LOGE("%s: nolk_model_eval_1t_internal failed", "eval_model_decode");
    return 4;
  }
  ctx_->t_model_eval_us += static_cast<uint32_t>(timing_clock_us() - run_start);
  convert_logits(*decode_io_.logits, 0, 0);
  // The single new row goes after the window end and moves the offset by one row.
  append_rows(1, 1, false);
  positions() = pos + 1;
  count_time(1, start);
  return sample(tokens, params, 1);
}

}  // namespace qel
