/*
 * Wraps encoded sequences in RoBERTa's special tokens, each stored as its (text, id) pair.
 */
#include "fast_tokenizer/postprocessors/roberta.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace postprocessors {

RobertaPostProcessor::RobertaPostProcessor(const std::pair<std::string, uint32_t>& sep,
                                           const std::pair<std::string, uint32_t>& cls, bool trim_offsets,
                                           bool add_prefix_space)
    : sep_(sep), cls_(cls) {}

// With A = [x, y] and B = [z] the result is cls x y sep sep z sep, four added tokens, as
// AddedTokensNum(true) reports; without add_special_tokens, A and B are just joined.
core::Encoding RobertaPostProcessor::Process(const core::Encoding& first, const core::Encoding* pair,
                                             bool add_special_tokens) const {
  core::Encoding out;
  if (add_special_tokens) out.Append(cls_.second, cls_.first);
  out.AppendEncoding(first);
  if (add_special_tokens) out.Append(sep_.second, sep_.first);
  if (pair != nullptr) {
    if (add_special_tokens) out.Append(sep_.second, sep_.first);
    out.AppendEncoding(*pair);
    if (add_special_tokens) out.Append(sep_.second, sep_.first);
  }
  return out;
}

std::shared_ptr<PostProcessor> RobertaPostProcessor::Clone() const {
  return std::make_shared<RobertaPostProcessor>(*this);
}

}  // namespace postprocessors
}  // namespace fast_tokenizer
}  // namespace paddlenlp
