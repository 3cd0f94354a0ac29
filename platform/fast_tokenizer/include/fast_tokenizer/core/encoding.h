// The result of encoding: token ids and their texts, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fast_tokenizer/core/base.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace core {

class Encoding {
 public:
  Encoding() = default;
  explicit Encoding(const std::vector<Token>& tokens);

  const std::vector<uint32_t>& GetIds() const { return ids_; }
  const std::vector<std::string>& GetTokens() const { return tokens_; }
  size_t GetLen() const { return ids_.size(); }

  void Append(uint32_t id, const std::string& token);
  void AppendEncoding(const Encoding& other);
  // Keeps `max_len` tokens, dropping from the given end.
  void Truncate(size_t max_len, Direction direction);

 private:
  std::vector<uint32_t> ids_;
  std::vector<std::string> tokens_;
};

}  // namespace core
}  // namespace fast_tokenizer
}  // namespace paddlenlp
