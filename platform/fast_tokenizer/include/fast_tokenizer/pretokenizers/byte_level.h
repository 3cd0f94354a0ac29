// Maps every byte to a printable character of the byte-level alphabet, optionally after GPT-2's word split.
#pragma once

#include <memory>
#include <string>

#include "fast_tokenizer/pretokenizers/pretokenizer.h"

namespace re2 {
class RE2;
}

namespace paddlenlp {
namespace fast_tokenizer {
namespace pretokenizers {

class ByteLevelPreTokenizer : public PreTokenizer {
 public:
  // `add_prefix_space` puts a space before every piece that does not start with one; `use_regex` splits
  // pieces into words, numbers, punctuation runs and whitespace as GPT-2 does.
  explicit ByteLevelPreTokenizer(bool add_prefix_space = true, bool use_regex = true);
  void operator()(std::vector<std::string>* pieces) const override;
  std::shared_ptr<PreTokenizer> Clone() const override;

  // The UTF-8 text of the character standing for `byte`.
  static const std::string& ByteToChar(unsigned char byte);

 private:
  bool add_prefix_space_;
  bool use_regex_;
};

}  // namespace pretokenizers
}  // namespace fast_tokenizer
}  // namespace paddlenlp
