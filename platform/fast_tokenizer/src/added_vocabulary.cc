/*
 * Keeps tokens added on top of a model's vocabulary and finds them in text before the model sees
 * it. AddTokens gives each new token an id and rebuilds two regex matchers, one for tokens matched
 * in raw text and one for tokens matched after normalization. Split then cuts a text into plain
 * runs and matched tokens with whichever matcher is asked for, while token_to_id_ and id_to_token_
 * serve lookups in both directions.
 */
#include "fast_tokenizer/core/added_vocabulary.h"

#include <re2/re2.h>

#include <algorithm>

#include "fast_tokenizer/models/model.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace core {

// Special tokens are matched in the raw text, all others only after normalization.
AddedToken::AddedToken(const std::string& content, bool is_special, bool single_word, bool lstrip, bool rstrip)
    : content_(content),
      is_special_(is_special),
      single_word_(single_word),
      lstrip_(lstrip),
      rstrip_(rstrip),
      use_normalized_(!is_special) {}

size_t AddedVocabulary::AddTokens(const std::vector<AddedToken>& tokens, const models::Model* model) {
  size_t added = 0;
  // New ids start no lower than the model's vocabulary size, so an added token never takes a model
  // id: with 50000 model tokens the first new id is at least 50000.
  if (model != nullptr) next_id_ = std::max<uint32_t>(next_id_, static_cast<uint32_t>(model->GetVocabSize()));
  for (const AddedToken& token : tokens) {
    if (token.GetContent().empty() || token_to_id_.count(token.GetContent()) != 0) continue;
    uint32_t id = 0;
    // A token the model already knows keeps the model's id, and only then is next_id_ left
    // unchanged.
    if (model == nullptr || !model->TokenToId(token.GetContent(), &id)) id = next_id_++;
    tokens_.push_back(token);
    token_to_id_[token.GetContent()] = id;
    id_to_token_[id] = token.GetContent();
    ++added;
  }
  BuildMatcher(false);
  BuildMatcher(true);
  return added;
}

void AddedVocabulary::BuildMatcher(bool normalized) {
  Matcher& m = normalized ? normalized_ : raw_;
  std::string pattern;
  m.ids.clear();
  for (const AddedToken& t : tokens_) {
    if (t.GetUseNormalized() != normalized) continue;
    if (!pattern.empty()) pattern += '|';
    pattern += (t.GetUseLStrip() ? "\\s*" : "");
    // Each token's content sits in its own capture group, in tokens_ order, so group g belongs to
    // ids[g-1]; the strip and word-boundary parts lie outside the group.
    pattern += (t.GetIsSingleWord() ? "\\b(" : "(") + re2::RE2::QuoteMeta(t.GetContent()) + ")";
    pattern += (t.GetIsSingleWord() ? "\\b" : "");
    pattern += (t.GetUseRStrip() ? "\\s*" : "");
    m.ids.push_back(token_to_id_.at(t.GetContent()));
  }
  if (pattern.empty()) {
    m.re.reset();
    return;
  }
  re2::RE2::Options options;
  // Longest match picks the longer token when one added token is a prefix of another at the same
  // position.
  options.set_longest_match(true);
  m.re = std::make_shared<re2::RE2>(pattern, options);
}

std::vector<AddedVocabulary::Segment> AddedVocabulary::Split(const std::string& text, bool normalized) const {
  const Matcher& m = normalized ? normalized_ : raw_;
  std::vector<Segment> out;
  size_t plain_start = 0;
  // With no token of this kind, or a pattern that did not compile, the whole text is one plain
  // segment; an empty text gives no segments.
  if (m.re && m.re->ok()) {
    std::vector<re2::StringPiece> groups(m.ids.size() + 1);
    size_t pos = 0;
    while (pos < text.size() &&
           m.re->Match(text, pos, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      const size_t start = static_cast<size_t>(groups[0].data() - text.data());
      const size_t end = start + groups[0].size();
      size_t g = 1;
      while (g < groups.size() && groups[g].data() == nullptr) ++g;
      if (start > plain_start) out.push_back({text.substr(plain_start, start - plain_start), false, 0});
      out.push_back({std::string(groups[g].data(), groups[g].size()), true, m.ids[g - 1]});
      pos = plain_start = end;
    }
  }
  if (plain_start < text.size()) out.push_back({text.substr(plain_start), false, 0});
  return out;
}

bool AddedVocabulary::TokenToId(const std::string& token, uint32_t* id) const {
  auto it = token_to_id_.find(token);
  if (it == token_to_id_.end()) return false;
  *id = it->second;
  return true;
}

bool AddedVocabulary::IdToToken(uint32_t id, std::string* token) const {
  auto it = id_to_token_.find(id);
  if (it == id_to_token_.end()) return false;
  *token = it->second;
  return true;
}

}  // namespace core
}  // namespace fast_tokenizer
}  // namespace paddlenlp
