#include <utf8proc.h>

#include <cstdlib>
#include <new>

#include "fast_tokenizer/normalizers/normalizer.h"
#include "fast_tokenizer/normalizers/unicode.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace normalizers {

SequenceNormalizer::SequenceNormalizer(const std::vector<Normalizer*>& normalizers) {
  for (const Normalizer* n : normalizers) normalizers_.push_back(n->Clone());
}

void SequenceNormalizer::operator()(std::string* text) const {
  for (const auto& n : normalizers_) (*n)(text);
}

std::shared_ptr<Normalizer> SequenceNormalizer::Clone() const { return std::make_shared<SequenceNormalizer>(*this); }

void NFCNormalizer::operator()(std::string* text) const {
  if (text->empty()) return;
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text->data()), static_cast<utf8proc_ssize_t>(text->size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // Text that is not UTF-8 stays as it is; running out of memory is not a reason to skip normalising.
  if (n == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (n >= 0) text->assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
}

std::shared_ptr<Normalizer> NFCNormalizer::Clone() const { return std::make_shared<NFCNormalizer>(*this); }

}  // namespace normalizers
}  // namespace fast_tokenizer
}  // namespace paddlenlp
