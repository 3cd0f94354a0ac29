/*
 * Serialises test vocabularies into the byte layouts the tokenizer's loaders read. Each integer
 * and float is copied through put in the host's byte order. The llama layout carries a score per
 * entry, while the count-prefixed one carries only texts.
 */
#include "tests/tokenizer/vocab_files.h"

#include <cstring>

#include "tests/support/test_paths.h"

namespace zelktest {
namespace {

template <typename T>
void put(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.append(raw, sizeof(T));
}

}  // namespace

// The header is nine 4-byte fields (36 bytes): the fixed magic, 1, the count and six zeros;
// n_vocab need not equal entries.size().
std::string llamaVocabBytes(const VocabEntries& entries, int32_t n_vocab) {
  std::string out;
  put<uint32_t>(out, 0x6C6C7663u);
  put<uint32_t>(out, 1);
  put<int32_t>(out, n_vocab);
  for (int i = 0; i < 6; ++i) put<int32_t>(out, 0);
  for (const auto& e : entries) {
    put<uint32_t>(out, static_cast<uint32_t>(e.first.size()));
    out += e.first;
    put<float>(out, e.second);
  }
  return out;
}

std::string llamaVocabBytes(const VocabEntries& entries) {
  return llamaVocabBytes(entries, static_cast<int32_t>(entries.size()));
}

std::string writeLlamaVocab(const std::string& name, const VocabEntries& entries) {
  return nolktest::writeScratchFile(name, llamaVocabBytes(entries));
}

VocabEntries byteVocab(const VocabEntries& extra) {
  VocabEntries entries;
  // Id b is the single byte b, so the first of `extra` takes id 256.
  for (int b = 0; b < 256; ++b) entries.emplace_back(std::string(1, static_cast<char>(b)), 0.0f);
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

std::string countPrefixedBytes(const std::vector<std::string>& texts) {
  return countPrefixedBytes(texts, static_cast<int32_t>(texts.size()));
}

std::string countPrefixedBytes(const std::vector<std::string>& texts, int32_t count) {
  std::string out;
  // For {"a", "ab"}: count 2, then length 1 and "a", then length 2 and "ab", which is 15 bytes in
  // all.
  put<int32_t>(out, count);
  for (const auto& t : texts) {
    put<uint32_t>(out, static_cast<uint32_t>(t.size()));
    out += t;
  }
  return out;
}

}  // namespace zelktest
