// The int4 embedding file of the APU models: every token's packed row (hidden / 2 bytes), then one fp16
// scale per block of 32 values for every row, in token order.
#pragma once

#include <cstdint>
#include <vector>

#include "llm_backend/common/half.h"

namespace qel {

// Reads the whole file into `embedding`; false (with a log line) when it cannot be opened or read, or
// is too short for `vocab_size` rows of `hidden` values and their scales.
bool read_int4_embedding(const char* path, int vocab_size, int hidden, std::vector<uint8_t>* embedding);

// Where `token`'s packed row and its first block scale lie in such a file's bytes.
struct Int4EmbeddingRow {
  const uint8_t* packed;
  const half* scales;
};
Int4EmbeddingRow int4_embedding_row(const std::vector<uint8_t>& embedding, int vocab_size, int hidden, int token);

}  // namespace qel
