// Binary llama vocabulary: token texts with a float score each; entry i has id i.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

struct LlamaVocabEntry {
  std::string text;  // raw bytes, may be empty
  float score;
};

struct LlamaVocab {
  std::unordered_map<std::string, int> token_to_id;  // a repeated text keeps its later id
  std::vector<LlamaVocabEntry> id_to_token;

  // Reads `path` into `vocab`. False when the file cannot be opened or its contents run out of bounds.
  static bool load(const std::string& path, LlamaVocab& vocab);
};
