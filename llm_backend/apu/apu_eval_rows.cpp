/*
 * Row helpers shared by the evaluation strategies. They keep a fixed-length sliding history of
 * tokens and check token ids against the embedding table. They build the rope table and write
 * dequantised embedding rows and rope rows into graph inputs. They scale quantised logits to fp16
 * and sample one token per logits row, feeding the results back into the history.
 */
#include "llm_backend/apu/apu_eval_rows.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "llm_backend/apu/apu_row_sampler.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

// The vector keeps its length, and the newest tokens go at the end. Example: [1,2,3,4] with [5,6]
// gives [3,4,5,6]. When n is at least the length, only the last len tokens are kept.
void push_history(std::vector<int>& history, const int* tokens, size_t n) {
  const size_t len = history.size();
  if (n >= len) {
    std::copy(tokens + (n - len), tokens + n, history.begin());
    return;
  }
  std::copy(history.begin() + n, history.end(), history.begin());
  std::copy(tokens, tokens + n, history.end() - n);
}

// Run before any lookup so that a bad id cannot index outside the embedding table.
bool tokens_in_table(const int* tokens, size_t count, int32_t rows) {
  for (size_t i = 0; i < count; ++i) {
    if (tokens[i] < 0 || tokens[i] >= rows) {
      QEL_LOGE("token %d is outside the embedding table of %d rows", tokens[i], rows);
      return false;
    }
  }
  return true;
}

// The table holds hidden_dim * rows * 2 entries and starts zeroed. build_rope_table fills it with
// a scale of 1.0.
bool make_rope_table(int data_type, int hidden_dim, int32_t rows, std::vector<uint16_t>* table) {
  try {
    table->assign(static_cast<size_t>(hidden_dim) * rows * 2, 0);
  } catch (const std::bad_alloc&) {
    log_refused("make_rope_table", "out of memory");
    QEL_LOGE("alloc rope masklut failed.");
    return false;
  }
  build_rope_table(data_type, table->data(), static_cast<size_t>(rows), static_cast<size_t>(hidden_dim), 1.0f);
  return true;
}

// Token t's packed values start at byte t*E/2 and its scales at half t*E/32. Example: E 4096 and
// token 10 give byte 20480 and scale 1280.
void write_embedding_rows(int data_type, const uint8_t* table, const half* scales, int embedding_len, float scalei,
                          const int* tokens, int count, uint16_t* out) {
  const size_t E = static_cast<size_t>(embedding_len);
  for (int j = 0; j < count; ++j) {
    const size_t t = static_cast<size_t>(tokens[j]);
    dequant_int4_embedding_row(data_type, table + t * E / 2, scales + t * E / 32, out + j * E, embedding_len,
                               scalei);
  }
}

// Both halves are zeroed first, and only positions below max_rope_len are gathered. Example:
// max_rope_len 2048, start 2040 and 16 rows give 8 filled rows; the other 8 stay zero.
void write_rope_rows(int data_type, int hidden_dim, const uint16_t* table, int32_t max_rope_len, int rows,
                     int32_t start, uint16_t* out) {
  std::memset(out, 0, static_cast<size_t>(2) * hidden_dim * rows * sizeof(uint16_t));
  const int valid = std::clamp(max_rope_len - start, 0, rows);
  gather_rope_rows_split(data_type, hidden_dim, table, out, out + static_cast<size_t>(rows) * hidden_dim,
                         static_cast<size_t>(start), static_cast<size_t>(valid));
}

// Each quantised value is first rounded to fp16, then multiplied by the fp16-rounded scale.
void convert_logits_row(const int16_t* q, size_t n, float output_scale, half* dst) {
  const half scale = static_cast<half>(output_scale);
  // The product of two fp16 values is exact in float, so one rounding gives the fp16 product.
  for (size_t k = 0; k < n; ++k)
    dst[k] = static_cast<half>(static_cast<float>(static_cast<half>(q[k])) * static_cast<float>(scale));
}

// The incoming tokens count toward total_tokens before they are cleared. The repeat window is
// limited to the history length. The sampled tokens, one per row, replace `tokens` and are pushed
// into the history.
void sample_rows(apu_llm_context_3b* ctx, half* logits, int32_t n_vocab, int rows, const llm_params_record* params,
                 std::vector<int>& history, int32_t* total_tokens, std::vector<int>& tokens) {
  *total_tokens += static_cast<int32_t>(tokens.size());
  tokens.clear();
  const int window = std::min(*total_tokens, static_cast<int32_t>(history.size()));
  // A null params uses a default-constructed record for top-k, top-p, temperature and repeat
  // penalty.
  const llm_params_record defaults;
  const llm_params_record& r = params != nullptr ? *params : defaults;
  std::vector<int> sampled = llm_sample_top_k_top_p_v3<half>(ctx, logits, n_vocab, rows, history, window, r.top_k,
                                                             static_cast<double>(r.top_p),
                                                             static_cast<double>(r.temperature),
                                                             static_cast<double>(r.repeat_penalty));
  push_history(history, sampled.data(), sampled.size());
  tokens = std::move(sampled);
}

}  // namespace qel
