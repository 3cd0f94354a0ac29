// A model turns one pre-tokenized piece into tokens and owns the vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fast_tokenizer/core/base.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace models {

class Model {
 public:
  virtual ~Model() = default;
  virtual std::vector<core::Token> Tokenize(const std::string& piece) const = 0;
  virtual bool TokenToId(const std::string& token, uint32_t* id) const = 0;
  virtual bool IdToToken(uint32_t id, std::string* token) const = 0;
  virtual size_t GetVocabSize() const = 0;
};

}  // namespace models
}  // namespace fast_tokenizer
}  // namespace paddlenlp
