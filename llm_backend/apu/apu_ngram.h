// The n-gram predictor: a fixed table of (token, next token) pairs, seeded from the prompt and refreshed
// after every decode step, from which a guess is a chain of successors. It allocates nothing after
// construction; every operation is a bounded scan or copy over the table.
//
// Seeding treats each table row as a ring of ngram_len entries. Updating treats it as ngram_win windows
// of lookahead_num - 1 entries, taken in turn. Nothing marks which entries hold real pairs: entries never
// written hold the pair (0, 0).
#pragma once

#include <cstdint>
#include <vector>

#include "llm_backend/apu/apu_predictor.h"

namespace qel {

class NGram : public Predictor {
 public:
  // An empty table: every operation but seeding is refused.
  NGram() = default;
  // A table for decode runs of `lookahead_num` tokens (the decoded one plus lookahead_num - 1 guesses).
  explicit NGram(int lookahead_num);

  int init_with_data(const std::vector<int>& tokens) override;
  int predict(int token, int* count, std::vector<int>* output) override;
  int update(const std::vector<std::vector<int>>& sequences, int start) override;
  int reset() override;

  // Row 0 the keys, row 1 their successors.
  const std::vector<std::vector<int>>& table() const { return ngram_table_; }
  const std::vector<int>& draft() const { return draft_buffer; }
  int length() const { return ngram_len; }
  int windows() const { return ngram_win; }
  int updates() const { return update_count; }

 private:
  bool has_shape() const;

  std::vector<std::vector<int>> ngram_table_;
  std::vector<int> draft_buffer;  // the last prediction, or what the last update or seeding left
  int32_t lookahead_num = 0;
  int32_t ngram_win = 32;
  int32_t ngram_len = 0;  // (lookahead_num - 1) * ngram_win
  int32_t update_count = 0;
};

}  // namespace qel
