// The tokenizer pipeline: added tokens, normalizer, pre-tokenizer, model, truncation, post-processor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fast_tokenizer/core/added_vocabulary.h"
#include "fast_tokenizer/core/base.h"
#include "fast_tokenizer/core/encoding.h"
#include "fast_tokenizer/models/model.h"
#include "fast_tokenizer/normalizers/normalizer.h"
#include "fast_tokenizer/postprocessors/postprocessor.h"
#include "fast_tokenizer/pretokenizers/pretokenizer.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace core {

class Tokenizer {
 public:
  // The setters keep a copy of the component.
  template <typename ModelType>
  void SetModel(const ModelType& model) {
    model_ = std::make_shared<ModelType>(model);
  }
  template <typename NormalizerType>
  void SetNormalizer(const NormalizerType& normalizer) {
    normalizer_ = std::make_shared<NormalizerType>(normalizer);
  }
  template <typename PreTokenizerType>
  void SetPreTokenizer(const PreTokenizerType& pretokenizer) {
    pretokenizer_ = std::make_shared<PreTokenizerType>(pretokenizer);
  }
  template <typename PostProcessorType>
  void SetPostProcessor(const PostProcessorType& postprocessor) {
    postprocessor_ = std::make_shared<PostProcessorType>(postprocessor);
  }

  // Adds special tokens after the model is set; returns how many were new.
  size_t AddSpecialTokens(const std::vector<AddedToken>& tokens);
  bool TokenToId(const std::string& token, uint32_t* id) const;
  bool IdToToken(uint32_t id, std::string* token) const;

  // Encodes one sequence or a pair. Throws std::logic_error when no model is set.
  void EncodePairStrings(const EncodeInput& input, Encoding* encoding, bool add_special_tokens = true) const;

  // Caps the length of an encoding, special tokens included. Overflowing tokens are discarded, so
  // `stride` (the overlap between overflowing windows) has no effect.
  void EnableTruncMethod(size_t max_len, size_t stride, Direction direction, TruncStrategy strategy);
  void DisableTruncMethod();

 private:
  Encoding EncodeSequence(const std::string& text) const;
  void EncodePlain(const std::string& text, Encoding* encoding) const;
  void Truncate(Encoding* first, Encoding* pair, bool add_special_tokens) const;

  std::shared_ptr<models::Model> model_;
  std::shared_ptr<normalizers::Normalizer> normalizer_;
  std::shared_ptr<pretokenizers::PreTokenizer> pretokenizer_;
  std::shared_ptr<postprocessors::PostProcessor> postprocessor_;
  AddedVocabulary added_vocabulary_;
  bool truncate_ = false;
  size_t max_len_ = 0;
  Direction direction_ = Direction::RIGHT;
  TruncStrategy strategy_ = TruncStrategy::LONGEST_FIRST;
};

}  // namespace core
}  // namespace fast_tokenizer
}  // namespace paddlenlp
