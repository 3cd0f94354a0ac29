// GPT-2's vocabulary and merges (committed fixture), loaded once per test binary.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fast_tokenizer/models/bpe.h"
#include "tests/support/test_paths.h"

namespace fttest {

namespace ft = paddlenlp::fast_tokenizer;

inline std::string gpt2Path(const std::string& name) {
  return nolktest::sourcePath("tests/tokenizer/data/gpt2/" + name);
}

struct Gpt2Files {
  ft::models::BPE::Vocab vocab;
  ft::models::BPE::Merges merges;
};

// The function-local static reads both files only on the first call. Its initialization is
// thread-safe under C++11, and every later call returns the same object for the life of the
// program.
inline const Gpt2Files& gpt2() {
  static const Gpt2Files files = [] {
    Gpt2Files f;
    ft::models::BPE::GetVocabAndMergesFromFile(gpt2Path("vocab.json"), gpt2Path("merges.txt"), &f.vocab, &f.merges);
    return f;
  }();
  return files;
}

// Uses a third argument of 10000 and no dropout. The default unk of {""} means no unknown token,
// so characters outside the vocabulary are dropped.
inline ft::models::BPE gpt2Model(const std::vector<std::string>& unk = {""}) {
  return ft::models::BPE(gpt2().vocab, gpt2().merges, 10000, {}, unk, {""}, {""}, false);
}

// Re-reads and parses golden.json on every call. at() throws if the named set is absent.
inline nlohmann::json gpt2Golden(const std::string& set) {
  std::ifstream in(gpt2Path("golden.json"));
  return nlohmann::json::parse(in).at(set);
}

}  // namespace fttest
