// APUEval prompt cache (a saved prompt's tokens and caches, reused by a later prompt with the same
// start), trimming of the live cache, statistics, reset and the replacement of graph files.
#include <algorithm>
#include <cstring>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/apu/apu_kv_cache_ops.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

// Keeps the first count tokens (a negative count is taken as 0, capped at tokens.size()) and a
// byte copy of each layer's key and value cache, sizes_.cache bytes each. The save counts as done
// only when every buffer was made, and a second save before clear_saved_prompt is refused.
void APUEval::savePromptTokens(const std::vector<int>& tokens, int count) {
  if (prompt_saved_) {
    QEL_LOGE("savePromptTokens has saved");
    return;
  }
  const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), tokens.size());
  saved_prompt_tokens_.assign(tokens.begin(), tokens.begin() + n);
  // Buffers of an earlier save (cleared, or left by a failed save) are replaced, not leaked.
  saved_k_.clear();
  saved_v_.clear();
  const size_t L = k_caches_.size();
  saved_k_.resize(L);
  saved_v_.resize(L);
  void* allocator = ctx_ != nullptr && ctx_->allocator ? ctx_->allocator->handle() : nullptr;
  bool ok = true;
  // The break below leaves only the pair loop; ok then stops the layer loop, so a failed
  // allocation keeps the earlier layers' copies and leaves prompt_saved_ false.
  for (size_t l = 0; l < L && ok; ++l) {
    for (auto pair : {std::make_pair(&saved_k_[l], &k_caches_[l]), std::make_pair(&saved_v_[l], &v_caches_[l])}) {
      const size_t size = static_cast<size_t>(sizes_.cache);
      EvalBuffer buffer = new_eval_buffer(allocator, kDmaHeapUncached, sizes_.cache);
      if (!buffer) {
        ok = false;
        break;
      }
      std::memset(buffer->data(), 0, size);
      std::memcpy(buffer->data(), (*pair.second)->data(), size);
      *pair.first = std::move(buffer);
    }
  }
  if (!ok) {
    QEL_LOGE("savePromptTokens dma error");
    return;
  }
  prompt_saved_ = true;
}

bool APUEval::has_saved_prompt() { return prompt_saved_; }

// Only the flag and the tokens are cleared; the saved cache copies stay until the next save
// replaces them.
void APUEval::clear_saved_prompt() {
  prompt_saved_ = false;
  saved_prompt_tokens_.clear();
}

// Counts the leading tokens the new prompt shares with the saved one, rounded down to a multiple
// of token_piece. Example: 10 saved tokens, a 12-token prompt whose first 10 match, token_piece 4:
// m = 10, result 8. A prompt equal to the 10 saved tokens gives m = 9 and again 8.
int APUEval::findMatchingTokenCount(const std::vector<int>& tokens) {
  if (!prompt_saved_ || saved_prompt_tokens_.empty() || tokens.empty()) {
    QEL_LOGE("findMatchingTokenCount failed");
    return 0;
  }
  const size_t limit = std::min(saved_prompt_tokens_.size(), tokens.size());
  size_t m = 0;
  while (m < limit && saved_prompt_tokens_[m] == tokens[m]) ++m;
  // At least one token of the new prompt is evaluated, so its logits exist.
  if (m == tokens.size()) --m;
  const size_t tp = static_cast<size_t>(static_cast<uint32_t>(params_.token_piece));
  const int result = tp == 0 ? 0 : static_cast<int>(m / tp * tp);
  QEL_LOGD("Reusing KV cache %d tokens", result);
  return result;
}

// A nonzero keep truncates pos - keep entries from every cache, then sets pos to keep and the byte
// offset one token_piece behind it. Example: keep 8, token_piece 4, row R gives kv_offset 4R and
// pos 8. A null pointer or 0 clears every cache instead.
int APUEval::reuse_kv_cache(void*, int* keep_tokens) {
  apu_eval_params& p = params_;
  const int keep = keep_tokens != nullptr ? *keep_tokens : 0;
  if (keep != 0) {
    if (p.pos - keep > 0)
      for (const EvalBufferList* list : {&k_caches_, &v_caches_})
        for (const EvalBuffer& c : *list)
          truncate_kv_cache(c->data(), &p.kv_offset, p.pos - keep, p.max_cache_len, p.cache_data_size, p.hidden_dim,
                            p.n_head);
    p.kv_offset = std::max(0, (keep - p.token_piece) * sizes_.row);
    p.pos = std::max(0, keep);
    return 0;
  }
  QEL_LOGE("No enough cache to reuse, cache num %d, reuse num %d", p.pos, keep);
  for (const EvalBufferList* list : {&k_caches_, &v_caches_})
    for (const EvalBuffer& c : *list) clear_kv_cache(c->data(), p.max_cache_len, p.cache_data_size, p.hidden_dim, p.n_head);
  p.kv_offset = 0;
  p.pos = 0;
  return 0;
}

// Offset and position are clamped at 0, so rolling back more than is cached leaves an empty state.
// Example: pos 10 and n 3 give pos 7, and the offset falls by 3 rows.
void APUEval::rollback_kv_cache(int n) {
  apu_eval_params& p = params_;
  if (n > 0)
    for (const EvalBufferList* list : {&k_caches_, &v_caches_})
      for (const EvalBuffer& c : *list)
        truncate_kv_cache(c->data(), &p.kv_offset, n, p.max_cache_len, p.cache_data_size, p.hidden_dim, p.n_head);
  p.kv_offset = std::max(0, p.kv_offset - n * sizes_.row);
  p.pos = std::max(0, p.pos - n);
}

int APUEval::export_statistics() {
  if (ctx_ == nullptr) return 0;
  ctx_->t_prompt_eval_us = stats_.t_prompt_eval_us;
  ctx_->n_prompt_tokens = stats_.n_prompt_tokens;
  ctx_->t_model_eval_us = stats_.t_model_eval_us;
  ctx_->t_eval_us = stats_.t_decode_us;
  ctx_->n_eval = stats_.n_decode_runs;
  ctx_->n_generated = stats_.n_decoded;
  return 0;
}

// The caches' bytes are left as they are; only the history, counters, positions and offset return
// to 0.
void APUEval::reset_eval() {
  std::fill(history_.begin(), history_.end(), 0);
  n_total_tokens_ = 0;
  params_.pos = 0;
  params_.kv_offset = 0;
  stats_ = apu_eval_statistics();
}

// Each non-empty path replaces the record's file, and its graph slot goes to free_graph. Empty
// paths leave both unchanged. paths[i] and slots[i] must stay in the same order.
void APUEval::set_model_paths(const std::string& prompt_1, const std::string& prompt_2, const std::string& decode_1,
                              const std::string& decode_2) {
  const std::pair<const std::string*, std::string*> paths[] = {
      {&prompt_1, &params_.prompt_models[0]},
      {&prompt_2, &params_.prompt_models[1]},
      {&decode_1, &params_.decode_models[0]},
      {&decode_2, &params_.decode_models[1]},
  };
  const int slots[] = {kPromptGraph0, kPromptGraph1, kDecodeGraph0, kDecodeGraph1};
  for (int i = 0; i < 4; ++i) {
    if (paths[i].first->empty()) continue;
    *paths[i].second = *paths[i].first;
    free_graph(slots[i]);
  }
}

}  // namespace qel
