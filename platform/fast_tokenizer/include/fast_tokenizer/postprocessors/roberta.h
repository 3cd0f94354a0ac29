// RoBERTa's template: <cls> A <sep>, and for a pair <cls> A <sep> <sep> B <sep>.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "fast_tokenizer/postprocessors/postprocessor.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace postprocessors {

class RobertaPostProcessor : public PostProcessor {
 public:
  // `trim_offsets` and `add_prefix_space` adjust token offsets, which this library does not track.
  RobertaPostProcessor(const std::pair<std::string, uint32_t>& sep, const std::pair<std::string, uint32_t>& cls,
                       bool trim_offsets = true, bool add_prefix_space = true);
  size_t AddedTokensNum(bool is_pair) const override { return is_pair ? 4 : 2; }
  core::Encoding Process(const core::Encoding& first, const core::Encoding* pair,
                         bool add_special_tokens) const override;
  std::shared_ptr<PostProcessor> Clone() const override;

 private:
  std::pair<std::string, uint32_t> sep_;
  std::pair<std::string, uint32_t> cls_;
};

}  // namespace postprocessors
}  // namespace fast_tokenizer
}  // namespace paddlenlp
