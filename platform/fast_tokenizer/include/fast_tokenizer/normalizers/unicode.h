// Unicode normalization forms.
#pragma once

#include "fast_tokenizer/normalizers/normalizer.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace normalizers {

// Canonical composition (NFC). Text that is not valid UTF-8 is left as it is.
class NFCNormalizer : public Normalizer {
 public:
  void operator()(std::string* text) const override;
  std::shared_ptr<Normalizer> Clone() const override;
};

}  // namespace normalizers
}  // namespace fast_tokenizer
}  // namespace paddlenlp
