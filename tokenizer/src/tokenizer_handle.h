// What a handle of the exported API points to. The members of the other type stay empty.
#pragma once

#include <memory>

#include "tokenizer/src/llama_tokenizer.h"
#include "tokenizer/src/llama_vocab.h"

struct TokenizerHandle {
  int type = 1;
  LlamaVocab vocab;
  std::unique_ptr<LlamaTokenizer> llama;
};
