// What a handle of the exported API points to. The members of the other type stay empty.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "bloom_fast_tokenizer.h"
#include "tokenizer/src/llama_tokenizer.h"
#include "tokenizer/src/llama_vocab.h"

struct TokenizerHandle {
  int type = 1;
  // type 0
  std::unordered_map<int, std::string> id_to_text;
  std::unique_ptr<BloomFastTokenizer> bloom;
  // any other type
  LlamaVocab vocab;
  std::unique_ptr<LlamaTokenizer> llama;
};
