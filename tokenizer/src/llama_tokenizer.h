// SentencePiece-style BPE over a LlamaVocab: prompt preparation, special tokens kept whole, pairwise
// merges by score, byte fallback. The vocabulary must stay unchanged while the tokenizer uses it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/src/llama_token_index.h"
#include "tokenizer/src/llama_vocab.h"

namespace re2 {
class RE2;
}

struct LlamaSymbol {
  int prev;
  int next;
  const char* text;  // into the working copy of the text
  size_t n;          // 0 once merged into the left neighbour
  int id;            // vocabulary id of the text, -1 when it has none
};

struct LlamaBigram {
  int left;
  int right;
  float score;  // score of the merged token
  size_t size;  // byte length of the merged text
  int id;       // id of the merged text
};

class LlamaTokenizer {
 public:
  struct Slot {
    std::string text;
    int id;
  };

  LlamaTokenizer(const LlamaVocab& vocab, const std::vector<std::string>& special_tokens, const std::string& unk,
                 const std::string& bos, const std::string& eos, const std::string& pad);
  ~LlamaTokenizer();
  LlamaTokenizer(const LlamaTokenizer&) = delete;
  LlamaTokenizer& operator=(const LlamaTokenizer&) = delete;

  // Appends the ids of `text` to `out` after the preparation steps selected by `flags`.
  void tokenize(const std::string& text, std::vector<int>& out, int flags);

  const Slot& unk() const { return unk_; }
  const Slot& bos() const { return bos_; }
  const Slot& eos() const { return eos_; }
  const Slot& pad() const { return pad_; }

 private:
  void build_special_token_regex(const std::vector<std::string>& tokens);
  // Fills `spans_` with the special-token spans (start, end), left to right, never overlapping.
  void find_special_token_spans(const std::string& text);
  std::string segment_special_tokens(const std::string& text) const;
  static void trim_trailing_whitespace(std::string& text);
  void try_add_bigram(int left, int right);
  // Merges the symbols of `symbols_` by score, appends their ids to `out` and clears them.
  void merge_symbols(std::vector<int>& out);

  const LlamaVocab* vocab_;
  LlamaTokenIndex index_;
  std::vector<LlamaSymbol> symbols_;
  std::vector<LlamaBigram> queue_;                  // binary max-heap
  std::vector<std::pair<size_t, size_t>> spans_;  // special-token spans of `work_`
  std::string work_;                                // the prepared text the symbols point into
  std::unique_ptr<re2::RE2> special_re_;
  Slot unk_{"", 0};
  Slot bos_{"", 1};
  Slot eos_{"", 2};
  Slot pad_{"", 3};
};
