/*
 * Holds an encoded sequence as two parallel vectors, ids and token strings, which every method
 * here grows or shrinks together so they keep the same length.
 */
#include "fast_tokenizer/core/encoding.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace core {

Encoding::Encoding(const std::vector<Token>& tokens) {
  for (const Token& t : tokens) Append(t.id, t.value);
}

void Encoding::Append(uint32_t id, const std::string& token) {
  ids_.push_back(id);
  tokens_.push_back(token);
}

void Encoding::AppendEncoding(const Encoding& other) {
  ids_.insert(ids_.end(), other.ids_.begin(), other.ids_.end());
  tokens_.insert(tokens_.end(), other.tokens_.begin(), other.tokens_.end());
}

void Encoding::Truncate(size_t max_len, Direction direction) {
  if (ids_.size() <= max_len) return;
  if (direction == Direction::RIGHT) {
    ids_.resize(max_len);
    tokens_.resize(max_len);
  } else {
    // Any direction but RIGHT keeps the last max_len tokens: 5 tokens with max_len 3 drop the
    // first 2.
    const size_t drop = ids_.size() - max_len;
    ids_.erase(ids_.begin(), ids_.begin() + drop);
    tokens_.erase(tokens_.begin(), tokens_.begin() + drop);
  }
}

}  // namespace core
}  // namespace fast_tokenizer
}  // namespace paddlenlp
