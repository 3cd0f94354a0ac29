// Splits pieces around the matches of a regular expression.
#pragma once

#include <memory>
#include <string>

#include "fast_tokenizer/core/base.h"
#include "fast_tokenizer/pretokenizers/pretokenizer.h"

namespace re2 {
class RE2;
}

namespace paddlenlp {
namespace fast_tokenizer {
namespace pretokenizers {

class SplitPreTokenizer : public PreTokenizer {
 public:
  // Throws std::invalid_argument when the pattern does not compile. With `invert` the pattern
  // matches the kept text and the gaps are the delimiters.
  SplitPreTokenizer(const std::string& pattern, core::SplitMode mode, bool invert);
  void operator()(std::vector<std::string>* pieces) const override;
  std::shared_ptr<PreTokenizer> Clone() const override;

 private:
  std::shared_ptr<const re2::RE2> pattern_;
  core::SplitMode mode_;
  bool invert_;
};

}  // namespace pretokenizers
}  // namespace fast_tokenizer
}  // namespace paddlenlp
