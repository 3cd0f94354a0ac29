// Flat model API: evaluation of the prompt and single-model sets with their fixed requantisation
// constants, and the cache re-ordering that follows a prompt.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/attention_mask.h"
#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_flat_api.h"
#include "llm_backend/htp/rope_table.h"

namespace qel {

namespace {

// Rounded half away from zero, then clamped to 16 bits (clamped as float so no conversion overflows).
uint16_t saturate_u16(float v) {
  // std::round takes halves away from zero: 2.5 gives 3, and -0.6 gives -1, which the next line
  // then clamps to 0.
  v = std::round(v);
  return v <= 0.0f ? 0 : v >= 65535.0f ? 65535 : static_cast<uint16_t>(v);
}

uint16_t* words(const IonBuffer& b) { return static_cast<uint16_t*>(b.getPtr()); }
// Both helpers read the buffer as 16-bit words, so a buffer of 2611 bytes counts as 1305 words and
// its odd last byte is never touched.
size_t word_count(const IonBuffer& b) { return static_cast<size_t>(b.size() / 2); }

// Writes a float mask as 16-bit words: open entries (0.0) become 65535.
bool store_mask(const float* mask, size_t count, IonBuffer& slot) {
  // A short slot is refused rather than overrun: a 1304 x 1304 mask needs 1700416 words, the
  // 3400832 bytes the set loaders allocate.
  if (word_count(slot) < count) return false;
  uint16_t* out = words(slot);
  // Each entry v becomes v / 0.003052 + 65535, rounded and clamped: 0.0 gives 65535, and -200.0
  // gives about 65535 - 65530.8, so 4.
  for (size_t i = 0; i < count; ++i) out[i] = saturate_u16(mask[i] / 0.003052f + 65535.0f);
  return true;
}

// out = round((q - in_offset) * scale) + out_offset over the whole of `to`, saturated.
void requantize(const IonBuffer& from, IonBuffer& to, int in_offset, float scale, int out_offset) {
  const uint16_t* in = words(from);
  uint16_t* out = words(to);
  // Only as many words as both buffers hold are converted; words of `to` beyond the end of `from`
  // keep their old values.
  const size_t n = std::min(word_count(from), word_count(to));
  // The uint16_t word is promoted to int before the subtraction, so q below in_offset gives a
  // negative value that saturates to 0 instead of wrapping; with 13299, 1.0, 13290, the word 13299
  // becomes 13290 and 13300 becomes 13291.
  for (size_t i = 0; i < n; ++i) out[i] = saturate_u16(static_cast<float>(in[i] - in_offset) * scale + out_offset);
}

// n logits of 16-bit row `row` of `slot`, each (q - offset) * scale; false when the row is not there.
bool dequantize_row(const IonBuffer& slot, int row, int n, int offset, float scale, std::vector<float>* logits) {
  // Rows are n values long: row 4 of 32000 logits starts at word 128000, and the 64-bit product
  // keeps row * n from overflowing int.
  const uint64_t first = uint64_t(row) * uint64_t(n);
  if (first + uint64_t(n) > word_count(slot)) return false;
  const uint16_t* in = words(slot) + first;
  // Only the first n entries of *logits are written, and the caller has already checked that the
  // vector holds at least n.
  for (int i = 0; i < n; ++i) (*logits)[i] = static_cast<float>(in[i] - offset) * scale;
  return true;
}

bool run_part(prompt_model_set* set, int index, const char* fn) {
  // The index is checked against the list first, so indices 2 and 3 fail here until the tail load
  // has appended decoder1 and the tail.
  if (set->list->models.size() > static_cast<size_t>(index) && set->list->models[index].run() == 1) return true;
  QEL_LOGE("%s: nolk_npu_exe_single model->handle[%d] failed", fn, index);
  return false;
}

// Prompt masks of the flat models: {1304, 1304}, `sqlen` rows after an empty cache.
bool prompt_mask(int sqlen, float value, IonBuffer& slot, const char* fn, const char* null_message) {
  // The mask is released on every return path, and a null result from the builder is logged with
  // the caller's own message.
  std::unique_ptr<float[]> mask(nolk_llm_create_mask_fp({kFlatPromptRows, kFlatPromptRows}, sqlen, 0, 0, value));
  if (!mask) {
    QEL_LOGE(null_message, fn);
    return false;
  }
  return store_mask(mask.get(), size_t(kFlatPromptRows) * kFlatPromptRows, slot);
}

bool copy_ids(const int32_t* ids, int n, IonBuffer& slot) {
  // Ids are 4-byte int32 values: n = 1304 needs 5216 bytes, exactly the kIdsBytes the loaders
  // allocate.
  if (uint64_t(n) * 4 > slot.size()) return false;
  std::memcpy(slot.getPtr(), ids, size_t(n) * 4);
  return true;
}

// Re-ordering after a prompt of n positions: they end up at the right end of a 1024-position window.
int reorder_after_prompt(kv_cache* cache, int n, const char* fn) {
  // For n = 10, positions 0..9 of each head's 1304-row layout move to rows 1014..1023 of a
  // 1024-row layout and rows 0..1013 are zeroed; a prompt longer than 1024 gives a negative
  // destination that reorder rejects, so the caller fails after its logits were already written.
  if (reorder(cache, kFlatMaxSqlen - n, 0, {32, kFlatPromptRows, 128}, {32, kFlatMaxSqlen, 128}, n) != 1) {
    QEL_LOGE("%s: kvcache->reorder failed", fn);
    return 0;
  }
  return 1;
}

}  // namespace

// The four parts run in the order head, decoder0, decoder1, tail, each reading a buffer the step
// before it filled; the tail pair is loaded between decoder0 and decoder1 on every call, and that
// load trims the list back to two models before appending fresh ones as indices 2 and 3.
int nolk_htp_multi_model_eval_prompt(prompt_model_set* set, kv_cache* cache, const int32_t* ids,
                                     std::vector<float>* logits, const std::vector<int>& shape, int N, int n_past,
                                     int n_logits) {
  QEL_LOGD("%s: N(%d), n_past(%d), n_logits(%d)", __func__, N, n_past, n_logits);
  // The head and decoder0 must already be loaded, and N is bounded by the 1304 rows of the ids and
  // mask buffers.
  if (!set || !set->list || set->list->models.size() < 2 || !cache || !ids || !logits || N <= 0 ||
      N > kFlatPromptRows || n_logits <= 0 || logits->size() < size_t(n_logits)) {
    QEL_LOGE("%s: illegal argument", __func__);
    return 0;
  }
  const auto start = clock_type::now();
  auto& b = set->buffers;
  if (!copy_ids(ids, N, b[kPromptIds])) return 0;
  if (!prompt_mask(N, 65536.0f, b[kPromptMask], __func__, "%s: attention_mask_fp is nullptr")) return 0;
  // Decoder1 is registered with kPromptMaskCopy, so the mask is duplicated byte for byte; both
  // slots are allocated with the same kMaskBytes.
  std::memcpy(b[kPromptMaskCopy].getPtr(), b[kPromptMask].getPtr(), b[kPromptMask].size());
  if (!run_part(set, 0, __func__)) return 0;
  // With offsets 13299 and 13290 and a unit scale, every word of the head's output is shifted down
  // by 9 into decoder0's input.
  requantize(b[kHeadOut], b[kDecoder0In], 13299, 1.0f, 13290);
  if (!run_part(set, 1, __func__)) return 0;
  if (nolk_htp_load_tail_model(set, cache, set->model_dir.c_str(), shape, n_logits) != 1) return 0;
  // Decoder0's output maps into decoder1's input: 26859 becomes 26832, and each step away from it
  // is scaled by 0.96596384.
  requantize(b[kDecoder0Out], b[kDecoder1In], 26859, 0.96596384f, 26832);
  if (!run_part(set, 2, __func__)) return 0;
  // kHeadOut is reused as the tail's input; the head's output held there was already consumed by
  // the first requantize.
  requantize(b[kDecoder1Out], b[kHeadOut], 6453, 0.99826086f, 5791);
  if (!run_part(set, 3, __func__)) return 0;
  // Only the last prompt row, N - 1, is read back, each word dequantized as (q - 38595) *
  // 0.001263.
  if (!dequantize_row(b[kPromptLogits], N - 1, n_logits, 38595, 0.001263f, logits)) return 0;
  if (reorder_after_prompt(cache, N, __func__) != 1) return 0;
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

// Same flow with a single model: ids and a mask built with 200.0 go in, the model writes the cache
// buffers and logits for every row, and only row sqlen - 1 is read back.
int nolk_htp_single_model_prompt_eval(single_model_set* set, kv_cache* cache, const int32_t* ids,
                                      std::vector<float>* logits, int sqlen, int n_logits) {
  if (!set || !set->list || set->list->models.empty() || !cache || !ids || !logits || sqlen <= 0 ||
      sqlen > kFlatPromptRows || n_logits <= 0 || logits->size() < size_t(n_logits)) {
    QEL_LOGE("%s: illegal argument", __func__);
    return 0;
  }
  const auto start = clock_type::now();
  auto& b = set->buffers;
  if (!copy_ids(ids, sqlen, b[kSingleIds])) return 0;
  if (!prompt_mask(sqlen, 200.0f, b[kSingleMask], __func__, "%s: attention_mask is nullptr")) return 0;
  qnn_model& model = set->list->models[0];
  if (model.run() != 1) {
    QEL_LOGE("%s: nolk_npu_exe_single failed for %s", __func__, model.name.c_str());
    return 0;
  }
  if (!dequantize_row(b[kSingleLogits], sqlen - 1, n_logits, 38595, 0.001263f, logits)) return 0;
  if (reorder_after_prompt(cache, sqlen, __func__) != 1) return 0;
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

// One decode step for a single token: N must be 1, matching the one-row ids, mask and rotary
// buffers the eval loader allocates when n is 1.
int nolk_htp_single_model_eval(single_model_set* set, const int32_t* id, std::vector<float>* logits, int N,
                               int n_past, int n_logits) {
  if (!set || !set->list || set->list->models.empty() || !id || !logits || logits->empty() || N != 1 ||
      n_logits <= 0 || logits->size() < size_t(n_logits)) {
    QEL_LOGE("%s: input argument is invalid", __func__);
    return 0;
  }
  const auto start = clock_type::now();
  auto& b = set->buffers;
  if (!copy_ids(id, 1, b[kSingleIds])) return 0;
  // A one-row mask of 1025 entries, matching the rows * (rows + 1024) words the eval loader
  // allocates for n = 1.
  std::unique_ptr<float[]> mask(
      nolk_llm_create_mask_fp({1, kFlatMaxSqlen + 1}, 1, n_past, kFlatMaxSqlen - n_past, 200.0f));
  if (!mask || !store_mask(mask.get(), kFlatMaxSqlen + 1, b[kSingleMask])) return 0;
  // 128 values per position from the flat tables: position 1023 is the last whole one.
  if (n_past > kFlatMaxSqlen) {
    QEL_LOGE("%s: input n_past(%d) > MAX_SQLEN(%d)", __func__, n_past, kFlatMaxSqlen);
    return 0;
  }
  constexpr int kTableValues = kRopeTableRows * kRopeTableCols;
  // With n_past = 1023 the slice ends at value (1023 + 1) * 128 = 131072, which must fit in
  // kRopeTableRows * kRopeTableCols; a negative n_past is also refused here.
  if (n_past < 0 || (n_past + 1) * 128 > kTableValues) {
    QEL_LOGE("%s: input n_past(%d) is outside the rotary table", __func__, n_past);
    return 0;
  }
  // Only the first 128 words of each rotary buffer are written, one position's worth.
  if (word_count(b[kSingleCos]) < 128 || word_count(b[kSingleSin]) < 128) return 0;
  const float* cos = &rope_cos_table()[0][0] + 128 * n_past;
  const float* sin = &rope_sin_table()[0][0] + 128 * n_past;
  for (int i = 0; i < 128; ++i) {
    // cos = 0 encodes as 32928 and sin = 0 as 32763; each step of 0.00003 for cos, or 0.000031 for
    // sin, moves the word by one.
    words(b[kSingleCos])[i] = saturate_u16(cos[i] / 0.00003f + 32928.0f);
    words(b[kSingleSin])[i] = saturate_u16(sin[i] / 0.000031f + 32763.0f);
  }
  qnn_model& model = set->list->models[0];
  if (model.run() != 1) {
    QEL_LOGE("%s: nolk_npu_exe_single failed for %s", __func__, model.name.c_str());
    return 0;
  }
  // The eval model's logits form a single row, with their own offset 25651 and scale 0.000626.
  if (!dequantize_row(b[kSingleLogits], 0, n_logits, 25651, 0.000626f, logits)) return 0;
  // The swap is attempted only when the model has exchange pairs set; a model without them reaches
  // success here without any wrapper call.
  if (!model.exchange_sources.empty() && model.exchange_sources.size() == model.exchange_targets.size() &&
      model.exchange() != 1) {
    QEL_LOGE("%s: nolk_npu_exchange_tensor failed", __func__);
    return 0;
  }
  QEL_LOGD("%s: success", __func__);
  QEL_LOGD("%s: total time: %f ms", __func__, ms_since(start));
  return 1;
}

// Each buffer's first from_bytes are copied into scratch, its first to_bytes are zeroed, and then
// each head's shift positions are copied from src_offset in `from` to dst_offset in `to`; working
// from the scratch copy lets source and destination overlap in the same buffer.
int reorder(kv_cache* cache, int dst_offset, int src_offset, const std::vector<int>& from,
            const std::vector<int>& to, int shift) {
  if (!cache || from.size() != 3 || to.size() != 3 || dst_offset < 0 || src_offset < 0 || shift < 0 ||
      dst_offset > kFlatMaxSqlen || src_offset > kFlatMaxSqlen || shift > kFlatMaxSqlen ||
      dst_offset + shift > kFlatMaxSqlen || src_offset + shift > kFlatMaxSqlen) {
    QEL_LOGE("%s: invalid inputs: dst_offset(%d), src_offset(%d), shift_len(%d)", __func__, dst_offset, src_offset,
             shift);
    return 0;
  }
  QEL_LOGD("%s: reorder cache form (%d, %d, %d) to (%d, %d, %d)", __func__, from[0], from[1], from[2], to[0], to[1],
           to[2]);
  // Heads and head size stay; the positions must lie inside both layouts and both inside every buffer.
  const int64_t row = int64_t(from[2]) * cache->elem_size;
  // A position takes head size times element size bytes, for example 128 x 2 = 256, and each
  // layout's total is heads times positions times that.
  const int64_t from_bytes = int64_t(from[0]) * from[1] * row, to_bytes = int64_t(to[0]) * to[1] * row;
  // Only the layers counted in n_layer and present in both cache vectors are touched.
  const int layers = std::min({cache->n_layer, int(cache->k_cache_.size()), int(cache->v_cache_.size())});
  bool fits = from[0] == to[0] && from[2] == to[2] && from[0] > 0 && from[2] > 0 && cache->elem_size > 0 &&
              src_offset + shift <= from[1] && dst_offset + shift <= to[1];
  // Every key and value buffer must hold the larger of the two layouts, since the copy reads
  // `from` and the zeroing writes `to`.
  for (int l = 0; fits && l < layers; ++l)
    for (const IonBuffer* buf : {&cache->k_cache_[l], &cache->v_cache_[l]})
      fits = int64_t(buf->size()) >= std::max(from_bytes, to_bytes);
  if (!fits) {
    QEL_LOGE("%s: invalid inputs: dst_offset(%d), src_offset(%d), shift_len(%d)", __func__, dst_offset, src_offset,
             shift);
    return 0;
  }
  const auto start = clock_type::now();
  // One scratch block of from_bytes is reused for every buffer; for {32, 1304, 128} with 2-byte
  // elements it is 10682368 bytes.
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[from_bytes]);
  if (!scratch) {
    QEL_LOGE("%s: not enough memory for cache-reorder", __func__);
    return 0;
  }
  for (int l = 0; l < layers; ++l) {
    for (IonBuffer* buf : {&cache->k_cache_[l], &cache->v_cache_[l]}) {
      auto* data = static_cast<uint8_t*>(buf->getPtr());
      std::memcpy(scratch.get(), data, from_bytes);
      // Zeroing clears every position that no head receives, so after a prompt only the moved
      // window holds data.
      std::memset(data, 0, to_bytes);
      // Head h starts h * to[1] positions into the target and h * from[1] into the source, so
      // after a prompt the stride changes from 1304 rows to 1024.
      for (int h = 0; h < from[0]; ++h)
        std::memcpy(data + (int64_t(h) * to[1] + dst_offset) * row,
                    scratch.get() + (int64_t(h) * from[1] + src_offset) * row, shift * row);
    }
  }
  QEL_LOGD("%s: transpose3d time: %f ms", __func__, ms_since(start));
  QEL_LOGD("%s: cache reorder finished", __func__);
  return 1;
}

}  // namespace qel
