// Prefill, decode and sampling of the sliding-window evaluation.
//
// Cache layout as in the plain evaluation: every layer's key (value) buffer holds n_head + 1 blocks of
// max_cache_len rows; the graphs see n_head windows starting kv_offset bytes in, and new rows of head h
// go right after the end of its window. The first chunk written into an empty cache without an overture
// fills the tails of the windows at kv_offset 0; every other chunk, also the first of a prompt that
// follows cached rows, goes after the window ends and moves kv_offset. A slide (inside the append)
// drops rows of every head and moves the newest ones down; the caller then takes them off kv_offset,
// pos and the token total.
#include <algorithm>
#include <cstring>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval_rows.h"
#include "llm_backend/apu/apu_eval_sliding.h"
#include "llm_backend/apu/apu_graph_call.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {
namespace {

uint16_t* u16(const EvalBuffer& b) { return static_cast<uint16_t*>(b->data()); }

}  // namespace

bool APUEvalSliding::loaded() const {
  if (prompt_.logits && decode_.logits && weights_ && !k_cache_.empty() && k_cache_.size() == v_cache_.size())
    return true;
  QEL_LOGE("evaluation before the model is loaded");
  return false;
}

int APUEvalSliding::eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) {
  if (!loaded()) return 1;
  const int32_t half_len = params_.max_cache_len / 2;
  sliding_.capacity = half_len - 128;
  sliding_.window = half_len - 256;
  const int ret = inner_eval_model_prefill(tokens, params);
  if (ret != 0) QEL_LOGE("%s: inner_eval_model_prefill failed, ret = %d", "eval_model_prefill", ret);
  return ret;
}

bool APUEvalSliding::tokens_in_table(const std::vector<int>& tokens, size_t count) const {
  return qel::tokens_in_table(tokens.data(), count, n_vocab_);
}

void APUEvalSliding::embed(const std::vector<int>& tokens, size_t first, int count, StepBuffers& step) const {
  const uint8_t* table = embedding_.data();
  const half* scales =
      reinterpret_cast<const half*>(table + static_cast<uint64_t>(n_vocab_) * params_.embedding_len / 2);
  write_embedding_rows(params_.data_type, table, scales, params_.embedding_len, params_.embedding_scalei,
                       tokens.data() + first, count, u16(step.embedding));
}

// Rows of a step's rotary input for positions start, start + 1, ...; rows at or past the end of the
// table (padding rows of a last chunk) stay zero.
void APUEvalSliding::gather_rope(StepBuffers& step, int rows, int32_t start) const {
  write_rope_rows(params_.data_type, params_.hidden_dim, rope_table_.data(), params_.max_rope_len, rows, start,
                  u16(step.rope));
}

// A slide takes rows out of the windows, so a mask that only ever opened columns would go on showing
// the emptied positions: every run masks everything again before it opens the `cached` positions
// and the causal block of its `valid` rows.
void APUEvalSliding::open_cached_positions(StepBuffers& step, int rows, int32_t cached, int valid) const {
  const int type = params_.data_type, ml = params_.max_cache_len;
  init_causal_mask(type, u16(step.mask), rows * (ml + rows), ml, rows);
  unmask_cached_positions(type, u16(step.mask), cached, valid, ml, rows);
}

// Inputs: embedding, mask, rotary, key caches, value caches, the adapter inputs while an adapter is
// active, shared weights. Outputs: logits, new keys, new values.
bool APUEvalSliding::run_graph(Graph g, StepBuffers& step) {
  GraphCall call;
  for (const BufferPtr* b : {&step.embedding, &step.mask, &step.rope}) call.input(**b);
  const int offset = params_.kv_offset, view = cache_bytes_ - params_.kv_offset;
  for (const BufferPtr& k : k_cache_) call.input(*k, offset, view);
  for (const BufferPtr& v : v_cache_) call.input(*v, offset, view);
  const auto& groups = ctx_->lora_buffers;
  const auto& lengths = ctx_->lora_buffer_sizes;
  if (!ctx_->lora_name.empty() && static_cast<int>(groups.size()) == ctx_->setup.config.chunk_num &&
      !groups.empty() && !groups[0].empty() && !lengths.empty())
    for (size_t j = 0; j < groups[0].size(); ++j)
      call.input(*groups[0][j], 0, static_cast<int>(lengths[j % lengths.size()]));
  call.input(*weights_);
  call.output(*step.logits);
  for (const BufferPtr& k : step.k_new) call.output(*k);
  for (const BufferPtr& v : step.v_new) call.output(*v);
  return call.run(graphs_[g]);
}

int32_t APUEvalSliding::append_rows(StepBuffers& step, int rows, int src_rows, bool first_chunk_rule) {
  const apu_eval_params& p = params_;
  const bool overture = ctx_->setup.config.overture;
  for (int l = 0; l < p.n_layer; ++l)
    for (auto [cache, src] : {std::make_pair(&k_cache_[l], &step.k_new[l]), std::make_pair(&v_cache_[l], &step.v_new[l])})
      append_kv_cache_sliding((*cache)->data(), (*src)->data(), &params_.kv_offset, rows, first_chunk_rule ? 0 : 1,
                              p.max_cache_len, p.cache_data_size, src_rows, p.hidden_dim, p.n_head, overture,
                              &sliding_);
  const int32_t shift = sliding_.shift;
  sliding_.shift = 0;
  return shift;
}

// Logits row `logits_row` = output_scale x the graph's int16 row `out_row`, in half precision.
void APUEvalSliding::convert_logits(const StepBuffers& step, int out_row, int logits_row) {
  const size_t V = static_cast<size_t>(std::max(n_vocab_, 0));
  convert_logits_row(static_cast<const int16_t*>(step.logits->data()) + static_cast<size_t>(out_row) * V, V,
                     params_.output_scale, logits_.data() + static_cast<size_t>(logits_row) * V);
}

int APUEvalSliding::inner_eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) {
  apu_eval_params& p = params_;
  const uint32_t start = timing_clock_us();
  const int n = static_cast<int>(tokens.size());
  push_history(history_, tokens.data(), tokens.size());
  QEL_LOGD("prefill total token num = %d, N = %d", p.pos, n);
  if (n == 0) {
    QEL_LOGE("%s: no tokens to evaluate", "inner_eval_model_prefill");
    return 4;
  }
  if (static_cast<int64_t>(n) + p.pos + p.overture_token_num > p.max_cache_len) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", n + p.pos, p.max_cache_len);
    return 4;
  }
  const bool overture = ctx_->setup.config.overture;
  const bool empty = p.pos == 0;
  // A prompt after cached rows continues their rotary positions; a prompt on an empty cache restarts.
  const int32_t first_position = empty ? (overture ? p.overture_token_num : 0) : sliding_.total;
  if (!tokens_in_table(tokens, tokens.size())) return 4;
  if (static_cast<int64_t>(first_position) + n > p.max_rope_len) {
    QEL_LOGE("%s: positions up to %d exceed the rotary table of %d rows", "inner_eval_model_prefill",
             first_position + n, p.max_rope_len);
    return 4;
  }

  const int tp = p.token_piece;
  if (empty) {
    std::memset(prompt_.rope->data(), 0, prompt_.rope->length());
    for (auto* list : {&k_cache_, &v_cache_})
      for (BufferPtr& b : *list) std::memset(b->data(), 0, b->length());
    for (int l = 0; overture && l < p.n_layer; ++l) {
      std::memcpy(k_cache_[l]->data(), overture_.data() + static_cast<size_t>(l) * p.overture_layer_bytes,
                  p.overture_layer_bytes);
      std::memcpy(v_cache_[l]->data(),
                  overture_.data() + static_cast<size_t>(p.n_layer + l) * p.overture_layer_bytes,
                  p.overture_layer_bytes);
    }
    if (overture) QEL_LOGD("memcpy overture succeed");
  }
  QEL_LOGD("prefill array_len num = %d, num = %d, %d", 2 * p.n_layer + 4, 2 * p.n_layer + 1,
           static_cast<int>(ctx_->lora_buffers.empty() ? 0 : ctx_->lora_buffers[0].size()));
  if (graphs_[kPrompt1] == nullptr && !load_graph(kPrompt1, p.prompt_models[0], false)) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model32t_0 failed", "inner_eval_model_prefill");
    return 1;
  }

  // A chunk that fails puts the counters back; once a slide has moved rows they cannot be restored, so
  // the conversation then starts afresh.
  const int32_t pos_before = p.pos, offset_before = p.kv_offset, total_before = sliding_.total;
  // The overture rows count as cached positions from the first chunk on.
  if (empty && overture) p.pos += p.overture_token_num;
  sliding_.total = first_position;
  const int32_t cached_before = p.pos;
  int32_t slid = 0;
  for (int done = 0; done < n;) {
    const int rows = std::min(tp, n - done);
    if (rows < tp) std::memset(prompt_.embedding->data(), 0, prompt_.embedding->length());
    embed(tokens, done, rows, prompt_);
    gather_rope(prompt_, tp, sliding_.total);
    open_cached_positions(prompt_, tp, cached_before - slid + done, rows);
    if (!run_graph(kPrompt1, prompt_)) {
      QEL_LOGE("%s: nolk_model_32t0_eval_internal failed", "inner_eval_model_prefill");
      if (slid > 0) {
        QEL_LOGW("%s: the window slid before the failure, the cache starts empty", "inner_eval_model_prefill");
        reset_eval();
        return 4;
      }
      p.pos = pos_before;
      p.kv_offset = offset_before;
      sliding_.total = total_before;
      return 4;
    }
    if (done + rows == n) convert_logits(prompt_, rows - 1, 0);
    // Only the first rows of an empty cache without an overture take the tails of the windows.
    const bool first_chunk_rule = done == 0 && empty && !overture;
    const int32_t shift = append_rows(prompt_, rows, tp, first_chunk_rule);
    if (!first_chunk_rule) p.kv_offset += rows * row_bytes_;
    sliding_.total += rows;
    if (shift > 0) {
      token_total_ = std::max(0, token_total_ - shift);
      p.kv_offset -= shift * row_bytes_;
      slid += shift;
      QEL_LOGW("slide_cache_window drive %d", shift);
    }
    done += rows;
  }
  p.pos += n - slid;
  sliding_.window = sliding_.capacity - 4;
  stats_.prompt_eval_us += static_cast<uint32_t>(timing_clock_us() - start);
  stats_.prompt_tokens += n;
  return sample(tokens, params, 1);
}

int APUEvalSliding::eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) {
  if (!loaded()) return 1;
  const uint32_t start = timing_clock_us();
  const int ret = inner_eval_model_decode(tokens);
  if (ret != 0) {
    QEL_LOGE("%s: inner_eval_model_decode failed, ret = %d", "eval_model_decode", ret);
    return ret;
  }
  apu_eval_params& p = params_;
  const int n = p.decode_piece;
  const int32_t shift = append_rows(decode_, n, n, false);
  p.pos += n;
  p.kv_offset += n * row_bytes_;
  sliding_.total += n;
  if (shift > 0) {
    p.pos -= shift;
    p.kv_offset -= shift * row_bytes_;
    token_total_ = std::max(0, token_total_ - shift);
    QEL_LOGW("slide_cache_window drive %d", shift);
  }
  stats_.decode_us += static_cast<uint32_t>(timing_clock_us() - start);
  stats_.decode_runs += 1;
  return sample(tokens, params, n);
}

int APUEvalSliding::inner_eval_model_decode(std::vector<int>& tokens) {
  apu_eval_params& p = params_;
  const int n = p.decode_piece;
  QEL_LOGD("decode total token num = %d, N = %d", p.pos, static_cast<int>(tokens.size()));
  QEL_LOGD("decode real_token_num = %d", sliding_.total);
  if (static_cast<int>(tokens.size()) < n) {
    QEL_LOGE("%s: %d tokens for a decode step of %d", "inner_eval_model_decode", static_cast<int>(tokens.size()), n);
    return 4;
  }
  if (!tokens_in_table(tokens, n)) return 4;
  if (static_cast<int64_t>(sliding_.total) + n > p.max_rope_len) {
    QEL_LOGE("%s: positions up to %d exceed the rotary table of %d rows", "inner_eval_model_decode",
             sliding_.total + n, p.max_rope_len);
    return 4;
  }
  if (graphs_[kDecode1] == nullptr && !load_graph(kDecode1, p.decode_models[0], true)) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model1t_0 failed", "inner_eval_model_decode");
    return 1;
  }
  embed(tokens, 0, n, decode_);
  gather_rope(decode_, n, sliding_.total);
  open_cached_positions(decode_, n, p.pos, n);
  const uint32_t run_start = timing_clock_us();
  if (!run_graph(kDecode1, decode_)) {
    QEL_LOGE("%s: nolk_model_eval_1t_internal failed", "inner_eval_model_decode");
    return 4;
  }
  stats_.model_eval_us += static_cast<uint32_t>(timing_clock_us() - run_start);
  logits_.resize(static_cast<size_t>(n) * n_vocab_);
  for (int r = 0; r < n; ++r) convert_logits(decode_, r, r);
  return 0;
}

int APUEvalSliding::sample(std::vector<int>& tokens, const llm_params_record* params, int rows) {
  sample_rows(ctx_, logits_.data(), n_vocab_, rows, params, history_, &token_total_, tokens);
  return 0;
}

}  // namespace qel
