// Normalizers rewrite the text before it is split; a sequence applies several in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace paddlenlp {
namespace fast_tokenizer {
namespace normalizers {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void operator()(std::string* text) const = 0;
  virtual std::shared_ptr<Normalizer> Clone() const = 0;
};

class SequenceNormalizer : public Normalizer {
 public:
  // Keeps copies of the given normalizers.
  explicit SequenceNormalizer(const std::vector<Normalizer*>& normalizers);
  void operator()(std::string* text) const override;
  std::shared_ptr<Normalizer> Clone() const override;

 private:
  std::vector<std::shared_ptr<Normalizer>> normalizers_;
};

}  // namespace normalizers
}  // namespace fast_tokenizer
}  // namespace paddlenlp
