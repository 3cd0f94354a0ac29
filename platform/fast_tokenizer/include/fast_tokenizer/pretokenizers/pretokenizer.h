// Pre-tokenizers cut the normalized text into the pieces the model encodes one by one.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace paddlenlp {
namespace fast_tokenizer {
namespace pretokenizers {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every piece by the pieces it splits into, in order.
  virtual void operator()(std::vector<std::string>* pieces) const = 0;
  virtual std::shared_ptr<PreTokenizer> Clone() const = 0;
};

class SequencePreTokenizer : public PreTokenizer {
 public:
  // Keeps copies of the given pre-tokenizers, applied in order.
  explicit SequencePreTokenizer(const std::vector<PreTokenizer*>& pretokenizers);
  void operator()(std::vector<std::string>* pieces) const override;
  std::shared_ptr<PreTokenizer> Clone() const override;

 private:
  std::vector<std::shared_ptr<PreTokenizer>> pretokenizers_;
};

}  // namespace pretokenizers
}  // namespace fast_tokenizer
}  // namespace paddlenlp
