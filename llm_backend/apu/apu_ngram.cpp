/*
 * Implements the n-gram predictor on a two-row table. init_with_data seeds pairs from a prompt,
 * update overwrites one window per step, predict chains successors into draft_buffer in one scan,
 * and reset zeroes the table. has_shape gates every operation, so a default-constructed table is
 * left untouched.
 */
#include "llm_backend/apu/apu_ngram.h"

#include <algorithm>

#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

// 0 for an absent row, so log lines never index past an empty table.
int row_size(const std::vector<std::vector<int>>& table, size_t row) {
  return row < table.size() ? static_cast<int>(table[row].size()) : 0;
}

}  // namespace

// A lookahead_num below 1 (a broken configuration) gets an empty table and an empty draft buffer, so
// every later operation stays inside its buffers.
NGram::NGram(int lookahead_num)
    : lookahead_num(lookahead_num), ngram_len(std::max(0, lookahead_num * 32 - 32)) {
  ngram_table_.assign(2, std::vector<int>(ngram_len, 0));
  draft_buffer.assign(std::max(0, lookahead_num), 0);
  QEL_LOGD("%s: 111 ngram_win: %d, ngram_len: %d, lookahead_num: %d", "NGram", ngram_win, ngram_len,
           lookahead_num);
}

bool NGram::has_shape() const {
  return ngram_table_.size() == 2 && row_size(ngram_table_, 0) == ngram_len;
}

int NGram::init_with_data(const std::vector<int>& tokens) {
  QEL_LOGD("%s: ngram_win: %d, ngram_len: %d, lookahead_num: %d", "init_with_data", ngram_win, ngram_len,
           lookahead_num);
  QEL_LOGD("%s: input embds.size: %d, %d , %d", "init_with_data", static_cast<int>(tokens.size()),
           row_size(ngram_table_, 0), row_size(ngram_table_, 1));
  // Seeding reports 1 whether or not it is refused.
  if (tokens.size() < 2 || ngram_len == 0 || !has_shape()) return 1;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    // The row is a ring: with ngram_len 96, the pair starting at token 100 overwrites entry 4.
    const size_t at = i % ngram_len;
    ngram_table_[0][at] = tokens[i];
    ngram_table_[1][at] = tokens[i + 1];
    if (i < draft_buffer.size()) draft_buffer[i] = tokens[i];
  }
  return 1;
}

int NGram::predict(int token, int* count, std::vector<int>* output) {
  if (token < 0) {
    QEL_LOGE("%s: input token is illegal: %d", "predict_2gram", token);
    return 0;
  }
  if (!has_shape() || draft_buffer.empty()) {
    QEL_LOGE("%s: ngram_table_.size: %d || ngram_table_[0].size: %d", "predict_2gram",
             static_cast<int>(ngram_table_.size()), row_size(ngram_table_, 0));
    return 0;
  }
  draft_buffer[0] = token;
  int current = token;
  int found = 0;
  // One pass in table order: a chain only follows pairs at increasing positions.
  for (int j = 0; j < ngram_len; ++j) {
    if (ngram_table_[0][j] != current) continue;
    // At most lookahead_num - 1 guesses: with lookahead_num 4, keys 5,7,9 and successors 7,9,2 at
    // entries 0..2, predict(5) fills 5,7,9,2 and count 3.
    if (found == lookahead_num - 1) break;
    ++found;
    current = ngram_table_[1][j];
    draft_buffer[found] = current;
  }
  *count = found;
  // All lookahead_num entries go out, and slots past count keep values from earlier calls.
  output->insert(output->begin(), draft_buffer.begin(), draft_buffer.end());
  return 1;
}

int NGram::update(const std::vector<std::vector<int>>& sequences, int start) {
  if (start < 0 || sequences.size() < 2 || !has_shape()) return 0;
  const std::vector<int>& fed = sequences[0];
  const std::vector<int>& produced = sequences[1];
  const int64_t n = static_cast<int64_t>(std::min(fed.size(), produced.size())) - start;
  // With lookahead_num 4, update 5 writes from entry 15, and after 32 updates the first window is
  // reused.
  const int64_t base = static_cast<int64_t>(update_count % ngram_win) * (lookahead_num - 1);
  for (int64_t k = 0; k < n; ++k) {
    // Pairs past the table's end are dropped; the draft buffer keeps its size.
    if (base + k < ngram_len) {
      ngram_table_[0][base + k] = fed[start + k];
      ngram_table_[1][base + k] = produced[start + k];
    }
    if (k < static_cast<int64_t>(draft_buffer.size())) draft_buffer[k] = produced[start + k];
  }
  // Counted even when n is not positive and nothing was written.
  ++update_count;
  return 1;
}

int NGram::reset() {
  if (!has_shape()) return 0;
  // The draft buffer and the update count are kept.
  for (std::vector<int>& row : ngram_table_) std::fill(row.begin(), row.end(), 0);
  return 1;
}

}  // namespace qel
