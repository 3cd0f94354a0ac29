// Finds the id of a vocabulary text from a view of its bytes, without building a string for the key, and
// knows which byte pairs occur inside some text: two symbols meeting at any other pair never merge.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer/src/llama_vocab.h"

class LlamaTokenIndex {
 public:
  // Indexes the texts of `vocab.token_to_id`, which must stay unchanged while the index is used.
  explicit LlamaTokenIndex(const LlamaVocab& vocab);

  // The id `token_to_id` holds for the `n` bytes at `text`; -1 when absent.
  int find(const char* text, size_t n) const {
    return n == 1 ? byte_ids_[static_cast<unsigned char>(*text)] : find_slot(text, n);
  }

  // False when no vocabulary text holds byte `a` directly followed by byte `b`.
  bool joins(unsigned char a, unsigned char b) const { return inner_pairs_[(size_t{a} << 8) | b]; }

 private:
  struct Slot {
    const std::string* text;  // a key of token_to_id; null for an empty slot
    uint32_t hash;
    int id;
  };

  static uint64_t hash_bytes(const char* text, size_t n);
  int find_slot(const char* text, size_t n) const;
  size_t first_slot(uint64_t hash) const { return static_cast<size_t>(hash >> shift_); }

  std::vector<Slot> slots_;  // open addressing, linear probing, at most half full
  unsigned shift_;           // 64 minus log2 of the slot count
  int byte_ids_[256];  // single bytes, the most frequent lookups (ASCII text, byte fallback)
  std::bitset<65536> inner_pairs_;
};
