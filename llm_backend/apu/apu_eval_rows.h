// Row work every evaluation strategy does around a graph run: the token history window, the check of
// tokens against the embedding table and the conversion of a graph's logits row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "llm_backend/common/half.h"

namespace qel {

// Drops the first entries of `history` so that the n `tokens` fit at its end, keeping its length (only
// the last tokens go in when there are more tokens than entries).
void push_history(std::vector<int>& history, const int* tokens, size_t n);

// True when each of the `count` tokens has a row in an embedding table of `rows` rows; logs the first
// that has not.
bool tokens_in_table(const int* tokens, size_t count, int32_t rows);

// dst[k] = output_scale x q[k] for the n values of one int16 logits row, in half precision.
void convert_logits_row(const int16_t* q, size_t n, float output_scale, half* dst);

}  // namespace qel
