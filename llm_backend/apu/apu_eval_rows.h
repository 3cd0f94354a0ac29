// Row work every evaluation strategy does around a graph run: the token history window, the check of
// tokens against the embedding table, the embedding and rotary input rows, the conversion of a graph's
// logits row and the sampling of logits rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "llm_backend/common/half.h"

namespace qel {

struct apu_llm_context_3b;
struct llm_params_record;

// Drops the first entries of `history` so that the n `tokens` fit at its end, keeping its length (only
// the last tokens go in when there are more tokens than entries).
void push_history(std::vector<int>& history, const int* tokens, size_t n);

// True when each of the `count` tokens has a row in an embedding table of `rows` rows; logs the first
// that has not.
bool tokens_in_table(const int* tokens, size_t count, int32_t rows);

// Makes `table` the rotary table of `rows` positions (hidden_dim cos values, then hidden_dim sin values
// each); false after a log line when it cannot be allocated.
bool make_rope_table(int data_type, int hidden_dim, int32_t rows, std::vector<uint16_t>* table);

// Writes the int4 embedding rows of `count` tokens (checked against the table) into `out`, one row of
// embedding_len elements each; `scales` is the table's scale section.
void write_embedding_rows(int data_type, const uint8_t* table, const half* scales, int embedding_len, float scalei,
                          const int* tokens, int count, uint16_t* out);

// Fills `out` with the rotary rows of positions start, start + 1, ...: `rows` cos rows, then `rows` sin
// rows of hidden_dim elements; rows at or past max_rope_len stay zero.
void write_rope_rows(int data_type, int hidden_dim, const uint16_t* table, int32_t max_rope_len, int rows,
                     int32_t start, uint16_t* out);

// dst[k] = output_scale x q[k] for the n values of one int16 logits row, in half precision.
void convert_logits_row(const int16_t* q, size_t n, float output_scale, half* dst);

// Samples `rows` logits rows (rows of n_vocab) into `tokens`, replacing what it held: the tokens it held
// are counted into `*total_tokens` first (the repeat window), and the sampled ones go to `history`.
// Null `params` samples with the record's defaults.
void sample_rows(apu_llm_context_3b* ctx, half* logits, int32_t n_vocab, int rows, const llm_params_record* params,
                 std::vector<int>& history, int32_t* total_tokens, std::vector<int>& tokens);

}  // namespace qel
