/*
 * Drives encoding. EncodeSequence cuts out added tokens, normalizes the rest, pre-tokenizes it and
 * runs the model; Truncate trims one or two encodings to the length left after special tokens;
 * EncodePairStrings ties these together and hands the result to the post-processor when one is
 * set. Truncation settings are tokenizer state set by EnableTruncMethod and read on every encode.
 */
#include "fast_tokenizer/core/tokenizer.h"

#include <stdexcept>

namespace paddlenlp {
namespace fast_tokenizer {
namespace core {

size_t Tokenizer::AddSpecialTokens(const std::vector<AddedToken>& tokens) {
  return added_vocabulary_.AddTokens(tokens, model_.get());
}

bool Tokenizer::TokenToId(const std::string& token, uint32_t* id) const {
  // Added tokens are looked up first, so they win over a model entry with the same text or id.
  return added_vocabulary_.TokenToId(token, id) || (model_ && model_->TokenToId(token, id));
}

bool Tokenizer::IdToToken(uint32_t id, std::string* token) const {
  return added_vocabulary_.IdToToken(id, token) || (model_ && model_->IdToToken(id, token));
}

void Tokenizer::EnableTruncMethod(size_t max_len, size_t stride, Direction direction, TruncStrategy strategy) {
  truncate_ = true;
  max_len_ = max_len;
  direction_ = direction;
  strategy_ = strategy;
}

void Tokenizer::DisableTruncMethod() { truncate_ = false; }

void Tokenizer::EncodePlain(const std::string& text, Encoding* encoding) const {
  std::vector<std::string> pieces{text};
  // Without a pre-tokenizer the whole text goes to the model as one piece.
  if (pretokenizer_) (*pretokenizer_)(&pieces);
  for (const std::string& piece : pieces) {
    for (const Token& t : model_->Tokenize(piece)) encoding->Append(t.id, t.value);
  }
}

Encoding Tokenizer::EncodeSequence(const std::string& text) const {
  if (!model_) throw std::logic_error("no model set");
  Encoding encoding;
  // Tokens matched in raw text are kept as they are and never normalized; the rest is normalized
  // and searched again for tokens that match only in normalized form.
  for (const auto& raw : added_vocabulary_.Split(text, false)) {
    if (raw.is_token) {
      encoding.Append(raw.id, raw.text);
      continue;
    }
    std::string normalized = raw.text;
    if (normalizer_) (*normalizer_)(&normalized);
    for (const auto& seg : added_vocabulary_.Split(normalized, true)) {
      if (seg.is_token) {
        encoding.Append(seg.id, seg.text);
      } else {
        EncodePlain(seg.text, &encoding);
      }
    }
  }
  return encoding;
}

void Tokenizer::Truncate(Encoding* first, Encoding* pair, bool add_special_tokens) const {
  if (!truncate_) return;
  const size_t added = add_special_tokens && postprocessor_ ? postprocessor_->AddedTokensNum(pair != nullptr) : 0;
  // max_len 10 for a RoBERTa pair leaves 10 - 4 = 6; a max_len at or below the added count leaves
  // 0.
  const size_t budget = max_len_ > added ? max_len_ - added : 0;
  if (pair == nullptr) {
    first->Truncate(budget, direction_);
    return;
  }
  size_t n1 = first->GetLen(), n2 = pair->GetLen();
  if (n1 + n2 <= budget) return;
  switch (strategy_) {
    // With budget 6, lengths 5 and 4 become 4 and 4, then 3 and 4, then 3 and 3.
    case TruncStrategy::LONGEST_FIRST:
      // Shorten the longer sequence one token at a time, the first one on ties.
      while (n1 + n2 > budget) (n1 >= n2 ? n1 : n2) -= 1;
      break;
    case TruncStrategy::ONLY_FIRST:
      // The first sequence gets what the second leaves: budget 6 with n2 of 4 gives n1 of 2.
      n1 = budget > n2 ? budget - n2 : 0;
      break;
    case TruncStrategy::ONLY_SECOND:
      n2 = budget > n1 ? budget - n1 : 0;
      break;
  }
  first->Truncate(n1, direction_);
  pair->Truncate(n2, direction_);
}

void Tokenizer::EncodePairStrings(const EncodeInput& input, Encoding* encoding, bool add_special_tokens) const {
  Encoding first, second;
  const bool is_pair = std::holds_alternative<std::pair<std::string, std::string>>(input);
  if (is_pair) {
    const auto& texts = std::get<std::pair<std::string, std::string>>(input);
    first = EncodeSequence(texts.first);
    second = EncodeSequence(texts.second);
  } else {
    first = EncodeSequence(std::get<std::string>(input));
  }
  // Truncation runs before the special tokens are added, which is why the budget subtracts them.
  Truncate(&first, is_pair ? &second : nullptr, add_special_tokens);
  if (postprocessor_) {
    *encoding = postprocessor_->Process(first, is_pair ? &second : nullptr, add_special_tokens);
    return;
  }
  *encoding = first;
  if (is_pair) encoding->AppendEncoding(second);
}

}  // namespace core
}  // namespace fast_tokenizer
}  // namespace paddlenlp
