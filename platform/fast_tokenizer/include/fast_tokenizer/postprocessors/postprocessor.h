// Post-processors add a model's special tokens around encoded sequences.
#pragma once

#include <memory>

#include "fast_tokenizer/core/encoding.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace postprocessors {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // Number of tokens Process adds with add_special_tokens set.
  virtual size_t AddedTokensNum(bool is_pair) const = 0;
  // `pair` may be null. Without add_special_tokens the sequences are only joined.
  virtual core::Encoding Process(const core::Encoding& first, const core::Encoding* pair,
                                 bool add_special_tokens) const = 0;
  virtual std::shared_ptr<PostProcessor> Clone() const = 0;
};

}  // namespace postprocessors
}  // namespace fast_tokenizer
}  // namespace paddlenlp
