// APUEval evaluation: chunked prefill through the prompt graph, decode steps through the decode graph,
// the moves of new key/value positions into the caches, and the sampling step.
//
// A prompt that arrives while the cache already holds tokens (the next turn of a conversation) is
// appended after them: only the first chunk of an empty cache without an overture uses the tail
// placement, the overture's positions are counted once, and every chunk's positions start at `pos`.
#include <algorithm>
#include <cstring>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/apu/apu_eval_rows.h"
#include "llm_backend/apu/apu_graph_call.h"
#include "llm_backend/apu/apu_kv_cache_ops.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {

// The two logits buffers and the first shared-weights buffer serve as the load markers; equal key
// and value list lengths matter because every per-layer loop below indexes both lists with one
// index.
bool APUEval::loaded() const {
  if (prompt_io_.logits && decode_io_.logits && shared_weights_[0] && k_caches_.size() == v_caches_.size())
    return true;
  QEL_LOGE("evaluation before the model is loaded");
  return false;
}

// Counts the leading tokens the new prompt shares with the saved one and rounds down to whole
// chunks: with token_piece 32 and 70 matching tokens, 70 / 32 * 32 gives 64. Gives 0 when nothing
// is saved, when the saved layer counts differ from the live caches, or when token_piece is not
// positive, which also keeps the division defined.
size_t APUEval::reusable_tokens(const std::vector<int>& tokens) const {
  if (!prompt_saved_ || saved_k_.size() != k_caches_.size() || saved_v_.size() != v_caches_.size() ||
      params_.token_piece <= 0)
    return 0;
  const size_t limit = std::min(saved_prompt_tokens_.size(), tokens.size());
  size_t m = 0;
  while (m < limit && saved_prompt_tokens_[m] == tokens[m]) ++m;
  return m / params_.token_piece * params_.token_piece;
}

// A negative count becomes 0, so the size_t conversion cannot wrap into a huge count.
bool APUEval::tokens_in_table(const int* tokens, int count) const {
  return qel::tokens_in_table(tokens, static_cast<size_t>(std::max(count, 0)), vocab_rows());
}

void APUEval::write_embeddings(const int* tokens, int count, DmaBuffer& out) const {
  write_embedding_rows(params_.data_type, embedding_.data(), embedding_scales_, params_.embedding_len,
                       params_.embedding_scalei, tokens, count, u16(out));
}

// Cos rows go to `rope` and sin rows go to `rope_sin` when the step has one; otherwise the sin
// rows follow the `count` cos rows in the same buffer. With max_rope_len 1024, start 1000 and
// count 32, valid is 24 and the last 8 rows stay zero. The zero fill runs only when some rows lie
// past the table, because otherwise the gather writes every row.
void APUEval::write_rope(const apu_eval_io& io, int start, int count) const {
  const int hd = params_.hidden_dim;
  uint16_t* cos_out = u16(*io.rope);
  uint16_t* sin_out = io.rope_sin ? u16(*io.rope_sin) : cos_out + static_cast<size_t>(count) * hd;
  const int valid = std::clamp(params_.max_rope_len - start, 0, count);
  if (valid < count) {
    std::fill_n(cos_out, static_cast<size_t>(count) * hd, uint16_t{0});
    std::fill_n(sin_out, static_cast<size_t>(count) * hd, uint16_t{0});
  }
  if (valid > 0)
    gather_rope_rows_split(params_.data_type, hd, rope_table_.data(), cos_out, sin_out, static_cast<size_t>(start),
                           static_cast<size_t>(valid));
}

// Grows logits_ so that row `row` fits and never shrinks it. The output row and the logits_ row
// can differ: prefill converts output row m - 1 into logits row 0.
void APUEval::convert_logits(const DmaBuffer& out, int out_row, int row) {
  const size_t V = static_cast<size_t>(vocab_rows());
  if (logits_.size() < (row + 1) * V) logits_.resize((row + 1) * V);
  convert_logits_row(static_cast<const int16_t*>(out.data()) + out_row * V, V, params_.output_scale,
                     logits_.data() + row * V);
}

bool APUEval::run_graph(int slot, const apu_eval_io& io, const EvalBufferList& k_outputs,
                        const EvalBufferList& v_outputs) {
  // Inputs are the step buffers that exist, then every key cache, then every value cache, then the
  // adapter buffers, then the shared weights. Outputs are the logits, then the key outputs, then
  // the value outputs.
  GraphCall call;
  for (const EvalBuffer* b : {&io.embedding, &io.mask, &io.rope, &io.rope_sin})
    if (*b) call.input(**b);
  // Each cache is passed from kv_offset to its end, so every tail append that advances kv_offset
  // shortens the graph's view by those rows.
  const int cache_length = sizes_.cache - params_.kv_offset;
  for (const EvalBufferList* list : {&k_caches_, &v_caches_})
    for (const EvalBuffer& c : *list) call.input(*c, params_.kv_offset, cache_length);
  const apu_llm_context_3b& c = *ctx_;
  const int32_t A = c.lora_dims.lora_input_size;
  // Adapter inputs are added only when an adapter name is set, its input size is positive, there
  // is one buffer set per chunk, and the first set holds at least A buffers. Sizes repeat through
  // the list: with 3 sizes and A = 5, buffer 4 uses size 1.
  const bool adapter = !c.lora_name.empty() && A > 0 &&
                       c.lora_buffers.size() == static_cast<size_t>(c.setup.config.chunk_num) &&
                       !c.lora_buffers.empty() && c.lora_buffers[0].size() >= static_cast<size_t>(A) &&
                       !c.lora_buffer_sizes.empty();
  if (adapter)
    for (int32_t j = 0; j < A; ++j)
      call.input(*c.lora_buffers[0][j], 0, static_cast<int>(c.lora_buffer_sizes[j % c.lora_buffer_sizes.size()]));
  call.input(*shared_weights_[0], 0, sizes_.shared_weights);
  call.output(*io.logits);
  for (const EvalBufferList* list : {&k_outputs, &v_outputs})
    for (const EvalBuffer& b : *list) call.output(*b);
  return call.run(graphs_[slot]);
}

// Copies n new rows of every layer from the graph outputs, which hold src_rows rows per head, into
// the key and value caches. `cached` is the number of positions already present before these rows.
void APUEval::append_new_rows(int n, int src_rows, int cached) {
  const apu_eval_params& p = params_;
  // Only the very first rows of an empty cache without an overture go to the tail of the windows.
  const int use_offset = cached > 0 ? 1 : 0;
  for (size_t l = 0; l < k_caches_.size(); ++l) {
    append_kv_cache_rows_strided(k_caches_[l]->data(), k_outputs_[l]->data(), p.kv_offset, n, use_offset,
                                 p.max_cache_len, p.cache_data_size, src_rows, p.hidden_dim, p.n_head, false);
    append_kv_cache_rows_strided(v_caches_[l]->data(), v_outputs_[l]->data(), p.kv_offset, n, use_offset,
                                 p.max_cache_len, p.cache_data_size, src_rows, p.hidden_dim, p.n_head, false);
  }
  // kv_offset moves only when use_offset is set, which keeps it in step with where the rows were
  // placed.
  if (use_offset) params_.kv_offset += n * sizes_.row;
}

// Leaves pos and kv_offset as they are, so the prompt is appended after whatever the cache holds,
// and copies no saved rows.
int APUEval::eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) {
  const int ret = inner_eval_model_prefill(tokens, params, 0);
  if (ret != 0) QEL_LOGE("%s: inner_eval_model_prefill failed, ret = %d", "eval_model_prefill", ret);
  return ret;
}

int APUEval::eval_model_prefill_reused(std::vector<int>& tokens, const llm_params_record* params,
                                       size_t reused_tokens) {
  // Resetting the position makes the inner call treat the cache as empty: it clears the caches,
  // copies the overture, and lays the prompt out from the start, so saved chunks line up.
  params_.pos = 0;
  params_.kv_offset = 0;
  const int ret = inner_eval_model_prefill(tokens, params, reused_tokens);
  if (ret != 0) QEL_LOGE("%s: inner_eval_model_prefill failed, ret = %d", "eval_model_prefill_reused", ret);
  return ret;
}

int APUEval::inner_eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params, size_t reused) {
  const uint32_t start = timing_clock_us();
  apu_eval_params& p = params_;
  const int n = static_cast<int>(tokens.size());
  const int tp = p.token_piece, ML = p.max_cache_len, type = p.data_type;
  push_history(history_, tokens.data(), tokens.size());
  QEL_LOGD("prefill total token num = %d, N = %d", p.pos, n);
  // Nothing to evaluate: the logits would be the previous call's.
  if (n == 0) {
    QEL_LOGE("%s: empty prompt", "inner_eval_model_prefill");
    return 4;
  }
  // Only an empty cache is cleared and gets the overture, and only then are the overture's
  // positions counted.
  const bool empty = p.pos == 0;
  const int overture_tokens = empty && overture() ? p.overture_token_num : 0;
  // The sum is done in 64 bits so it cannot overflow. With ML 2048, pos 1000 and n 1100, the total
  // of 2100 is rejected.
  if (static_cast<int64_t>(n) + p.pos + overture_tokens > ML) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", n + p.pos, ML);
    return 4;
  }
  // Bad input returns 4; a missing model or graph returns 1.
  if (!tokens_in_table(tokens.data(), n)) return 4;
  if (!loaded()) return 1;
  // Only whole chunks whose tokens are those of the saved prompt can be copied from it.
  reused = std::min(reused, reusable_tokens(tokens));

  if (empty) {
    std::memset(prompt_io_.rope->data(), 0, prompt_io_.rope->length());
    if (prompt_io_.rope_sin) std::memset(prompt_io_.rope_sin->data(), 0, prompt_io_.rope_sin->length());
    init_causal_mask(type, u16(*decode_io_.mask), p.decode_piece * (ML + p.decode_piece), ML, p.decode_piece);
    for (const EvalBufferList* list : {&k_caches_, &v_caches_})
      for (const EvalBuffer& c : *list) std::memset(c->data(), 0, c->length());
    if (overture()) {
      const size_t bytes = static_cast<size_t>(p.overture_layer_bytes);
      for (size_t l = 0; l < k_caches_.size(); ++l) {
        // overture_ holds all layers' key images and then all layers' value images, so layer l's
        // value starts at (layer count + l) x bytes.
        std::memcpy(k_caches_[l]->data(), overture_.data() + l * bytes, bytes);
        std::memcpy(v_caches_[l]->data(), overture_.data() + (k_caches_.size() + l) * bytes, bytes);
      }
      QEL_LOGD("memcpy overture succeed");
    }
  }
  // A partial last chunk of the previous prompt masked rows of the causal triangle: start it afresh.
  init_causal_mask(type, u16(*prompt_io_.mask), tp * (ML + tp), ML, tp);
  // k0 only feeds the log line below.
  const int k0 = split_rope() ? 4 : 3;
  QEL_LOGD("prefill array_len num = %d, num = %d, %d", 2 * p.n_layer + k0 + 1, 2 * p.n_layer + 1,
           ctx_->lora_dims.lora_input_size);
  // The prompt graph is loaded on first use and stays in its slot.
  if (graphs_[kPromptGraph0] == nullptr && !load_graph(kPromptGraph0, p.prompt_models[0])) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model32t_0 failed", "inner_eval_model_prefill");
    return 1;
  }

  // A failed chunk puts the counter and the offset back, so the next prompt appends where this one began.
  const int32_t pos_before = p.pos, offset_before = p.kv_offset;
  // Chunk positions start after the overture; base stays fixed while kv_offset moves.
  p.pos += overture_tokens;
  const int base = p.pos;
  // With n = 70 and tp = 32 the chunks hold 32, 32 and 6 tokens.
  for (int first = 0; first < n; first += tp) {
    const int m = std::min(tp, n - first);
    const int cached = base + first;
    // With reused = 64, the chunks at 0 and 32 are copied and the chunk at 64 runs. A partial
    // chunk is always run.
    if (m == tp && reused >= 1 && static_cast<size_t>(first + tp) <= reused) {
      // Whole chunk of the saved prompt: copy its rows to where an append would put them.
      const int use_offset = cached > 0 ? 1 : 0;
      for (size_t l = 0; l < k_caches_.size(); ++l) {
        copy_kv_cache_rows(k_caches_[l]->data(), saved_k_[l]->data(), p.kv_offset, m, use_offset, ML,
                           p.cache_data_size, p.hidden_dim, p.n_head, false);
        copy_kv_cache_rows(v_caches_[l]->data(), saved_v_[l]->data(), p.kv_offset, m, use_offset, ML,
                           p.cache_data_size, p.hidden_dim, p.n_head, false);
      }
      if (use_offset) p.kv_offset += m * sizes_.row;
      continue;
    }
    // Clears the rows past m so a short chunk does not carry the previous chunk's embeddings.
    if (m < tp) std::memset(prompt_io_.embedding->data(), 0, prompt_io_.embedding->length());
    write_embeddings(tokens.data() + first, m, *prompt_io_.embedding);
    // Writes rotary rows for all tp rows starting at the chunk's first position.
    write_rope(prompt_io_, cached, tp);
    unmask_cached_positions(type, u16(*prompt_io_.mask), cached, m, ML, tp);
    if (!run_graph(kPromptGraph0, prompt_io_, k_outputs_, v_outputs_)) {
      QEL_LOGE("%s: nolk_model_32t0_eval_internal failed", "inner_eval_model_prefill");
      p.pos = pos_before;
      p.kv_offset = offset_before;
      return 4;
    }
    // Only the last chunk's last real token is converted: for a final chunk of 6 tokens that is
    // output row 5, stored in logits row 0.
    if (first + m == n) convert_logits(*prompt_io_.logits, m - 1, 0);
    // The outputs always hold tp rows per head, even for a short chunk.
    append_new_rows(m, tp, cached);
  }
  // The position counts the overture as well as the prompt.
  p.pos = base + n;
  stats_.t_prompt_eval_us += static_cast<uint32_t>(timing_clock_us() - start);
  stats_.n_prompt_tokens += n;
  return sample(tokens, params, 1);
}

int APUEval::inner_eval_model_decode(std::vector<int>& tokens) {
  apu_eval_params& p = params_;
  const int n = p.decode_piece, ML = p.max_cache_len, type = p.data_type;
  QEL_LOGD("decode total token num = %d, N = %d", p.pos, n);
  // Extra tokens past decode_piece are ignored; fewer tokens are rejected.
  if (static_cast<int>(tokens.size()) < n) {
    QEL_LOGE("%s: %d tokens for a decode of %d", "inner_eval_model_decode", static_cast<int>(tokens.size()), n);
    return 4;
  }
  if (static_cast<int64_t>(n) + p.pos > ML) {
    QEL_LOGE("promot token num: %d is larger than max cache size: %d, ", n + p.pos, ML);
    return 4;
  }
  if (!tokens_in_table(tokens.data(), n)) return 4;
  if (!loaded()) return 1;
  if (graphs_[kDecodeGraph0] == nullptr && !load_graph(kDecodeGraph0, p.decode_models[0])) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model1t_0 failed", "inner_eval_model_decode");
    return 1;
  }
  write_embeddings(tokens.data(), n, *decode_io_.embedding);
  write_rope(decode_io_, p.pos, n);
  // Positions taken back since the last step (rollback, trimming) must not stay visible.
  init_causal_mask(type, u16(*decode_io_.mask), n * (ML + n), ML, n);
  unmask_cached_positions(type, u16(*decode_io_.mask), p.pos, n, ML, n);
  // This time covers only the graph run; eval_model_decode times the whole step.
  const uint32_t run_start = timing_clock_us();
  if (!run_graph(kDecodeGraph0, decode_io_, k_outputs_, v_outputs_)) {
    QEL_LOGE("%s: nolk_model_eval_1t_internal failed", "inner_eval_model_decode");
    return 4;
  }
  stats_.t_model_eval_us += static_cast<uint32_t>(timing_clock_us() - run_start);
  // Output row r becomes logits row r, one row per decoded token.
  for (int r = 0; r < n; ++r) convert_logits(*decode_io_.logits, r, r);
  return 0;
}

// Rows are appended and pos advances only after the inner step succeeds, so a failed step leaves
// the cache state unchanged.
int APUEval::eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) {
  const uint32_t start = timing_clock_us();
  const int ret = inner_eval_model_decode(tokens);
  if (ret != 0) {
    QEL_LOGE("%s: inner_eval_model_decode failed, ret = %d", "eval_model_decode", ret);
    return ret;
  }
  const int n = params_.decode_piece;
  // Decode rows always go after the windows' end, even into a cache without a prompt.
  append_new_rows(n, n, std::max(params_.pos, 1));
  params_.pos += n;
  stats_.t_decode_us += static_cast<uint32_t>(timing_clock_us() - start);
  stats_.n_decode_runs += 1;
  return sample(tokens, params, n);
}

// Replaces `tokens` with the sampled tokens and always returns 0.
int APUEval::sample(std::vector<int>& tokens, const llm_params_record* params, int rows) {
  sample_rows(ctx_, logits_.data(), vocab_rows(), rows, params, history_, &n_total_tokens_, tokens);
  return 0;
}

}  // namespace qel
