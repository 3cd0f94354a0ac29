// Byte-pair encoding: characters of a piece merged pairwise in the rank order of the merges list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fast_tokenizer/models/model.h"

namespace paddlenlp {
namespace fast_tokenizer {
namespace models {

class BPE : public Model {
 public:
  using Vocab = std::unordered_map<std::string, uint32_t>;
  using Merges = std::vector<std::pair<std::string, std::string>>;

  // Reads a JSON object {token: id} and a merges file ("#version" header line optional, then one
  // "A B" pair per line in rank order). Throws std::runtime_error when a file is missing or malformed.
  static void GetVocabAndMergesFromFile(const std::string& vocab_path, const std::string& merges_path, Vocab* vocab,
                                        Merges* merges);

  // `unk`, `continuing_subword_prefix` and `end_of_word_suffix` hold at most one text each; an empty
  // list or an empty text means none. `dropout` must be empty or 0 (no dropout). Throws
  // std::invalid_argument when a merge names a token the vocabulary lacks.
  BPE(const Vocab& vocab, const Merges& merges, size_t cache_capacity, const std::vector<float>& dropout,
      const std::vector<std::string>& unk, const std::vector<std::string>& continuing_subword_prefix,
      const std::vector<std::string>& end_of_word_suffix, bool fuse_unk);

  std::vector<core::Token> Tokenize(const std::string& piece) const override;
  bool TokenToId(const std::string& token, uint32_t* id) const override;
  bool IdToToken(uint32_t id, std::string* token) const override;
  size_t GetVocabSize() const override { return vocab_.size(); }

 private:
  struct Merge {
    uint32_t rank;
    uint32_t id;  // the merged token
  };
  class Cache;

  std::vector<uint32_t> MergeWord(const std::string& piece) const;

  Vocab vocab_;
  std::unordered_map<uint32_t, std::string> vocab_reversed_;
  std::unordered_map<uint64_t, Merge> merges_;  // key: left id << 32 | right id
  std::string unk_;
  std::string prefix_;
  std::string suffix_;
  bool fuse_unk_;
  std::shared_ptr<Cache> cache_;  // shared by copies; it holds results only
};

}  // namespace models
}  // namespace fast_tokenizer
}  // namespace paddlenlp
