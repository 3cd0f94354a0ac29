// Tokens added on top of the model's vocabulary; they are cut out of the text before it is encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace re2 {
class RE2;
}

namespace paddlenlp {
namespace fast_tokenizer {
namespace models {
class Model;
}
namespace core {

class AddedToken {
 public:
  AddedToken() = default;
  // Special tokens match the raw text, others the normalized text, unless SetUseNormalized says otherwise.
  // `single_word` needs word boundaries on both sides; `lstrip`/`rstrip` take the whitespace on that side along.
  explicit AddedToken(const std::string& content, bool is_special = false, bool single_word = false,
                      bool lstrip = false, bool rstrip = false);
  void SetUseNormalized(bool use_normalized) { use_normalized_ = use_normalized; }

  const std::string& GetContent() const { return content_; }
  bool GetIsSpecial() const { return is_special_; }
  bool GetUseNormalized() const { return use_normalized_; }
  bool GetIsSingleWord() const { return single_word_; }
  bool GetUseLStrip() const { return lstrip_; }
  bool GetUseRStrip() const { return rstrip_; }

 private:
  std::string content_;
  bool is_special_ = false;
  bool single_word_ = false;
  bool lstrip_ = false;
  bool rstrip_ = false;
  bool use_normalized_ = true;
};

class AddedVocabulary {
 public:
  struct Segment {
    std::string text;  // plain text, or the matched token's content
    bool is_token;
    uint32_t id;  // the token's id when is_token
  };

  // Tokens the model knows keep the model's id; others get ids from the model's vocabulary size upward.
  // Returns the number of tokens that were not added before.
  size_t AddTokens(const std::vector<AddedToken>& tokens, const models::Model* model);
  bool TokenToId(const std::string& token, uint32_t* id) const;
  bool IdToToken(uint32_t id, std::string* token) const;
  // Cuts `text` around the tokens that match normalized (or raw) text: leftmost match, longest there.
  std::vector<Segment> Split(const std::string& text, bool normalized) const;

 private:
  struct Matcher {
    std::shared_ptr<re2::RE2> re;  // one group per token
    std::vector<uint32_t> ids;     // id of each group
  };
  void BuildMatcher(bool normalized);

  std::vector<AddedToken> tokens_;
  std::unordered_map<std::string, uint32_t> token_to_id_;
  std::unordered_map<uint32_t, std::string> id_to_token_;
  uint32_t next_id_ = 0;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace core
}  // namespace fast_tokenizer
}  // namespace paddlenlp
