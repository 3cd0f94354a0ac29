#include <utf8proc.h>

#include <cstring>

#include "qel_base.h"

namespace qel {

namespace {

// Length of the well-formed sequence at the start of [p, p + n), or 0 when it is ill-formed or cut short.
size_t well_formed_length(const unsigned char* p, size_t n) {
  utf8proc_int32_t codepoint = 0;
  const utf8proc_ssize_t len = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(n), &codepoint);
  return len > 0 ? static_cast<size_t>(len) : 0;
}

// Whether the `have` bytes at p, a lead byte and fewer continuation bytes than it announces, can still
// become a well-formed sequence. The smallest and the largest continuation byte between them fit every
// second-byte range that a lead byte allows (E0 needs A0..BF, ED 80..9F, F0 90..BF, F4 80..8F).
bool completable(const unsigned char* p, size_t have, size_t need) {
  for (unsigned char fill : {0x80, 0xBF}) {
    unsigned char seq[4];
    std::memcpy(seq, p, have);
    std::memset(seq + have, fill, need - have);
    if (well_formed_length(seq, need) == need) return true;
  }
  return false;
}

}  // namespace

bool isCompleteUTF8Char(const char* text) {
  if (text == nullptr) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const size_t len = std::strlen(text);
  if (len == 0) return true;
  // The last sequence starts at most three continuation bytes back.
  size_t start = len - 1;
  while (start > 0 && len - start < 4 && (s[start] & 0xC0) == 0x80) --start;
  const size_t need = static_cast<size_t>(utf8proc_utf8class[s[start]]);
  const size_t have = len - start;
  if (need == 0 || have >= need) return true;
  return !completable(s + start, have, need);
}

std::string remove_illegal_utf8_chars(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t len = well_formed_length(s + i, text.size() - i);
    if (len == 0) {
      ++i;  // drop the byte that does not start a well-formed sequence
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

}  // namespace qel
