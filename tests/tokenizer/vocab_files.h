// Builds the binary vocabulary files of the tokenizer for tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelktest {

using VocabEntries = std::vector<std::pair<std::string, float>>;

// The file bytes: header with the entry count, then the entries.
std::string llamaVocabBytes(const VocabEntries& entries);
// The same with any count in the header, for corrupt files.
std::string llamaVocabBytes(const VocabEntries& entries, int32_t n_vocab);
// Writes the bytes to a scratch file and returns its path.
std::string writeLlamaVocab(const std::string& name, const VocabEntries& entries);
// Entries 0..255 are the single bytes (score 0), followed by `extra`.
VocabEntries byteVocab(const VocabEntries& extra = {});

// Count-prefixed vocabulary bytes: `count` (the number of texts unless given), then the texts.
std::string countPrefixedBytes(const std::vector<std::string>& texts);
std::string countPrefixedBytes(const std::vector<std::string>& texts, int32_t count);

}  // namespace zelktest
