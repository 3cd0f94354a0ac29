// Tokenizer settings of the APU backends, whose vocabularies are all llama ones.
#pragma once

#include <string>

#include "zelk_tokenizer.h"

namespace qel {

// The vocabulary at `vocab_file` with its four named tokens (13B and 1B).
tokenizer_param llama_tokenizer_param(const std::string& vocab_file);

// The same with the chat models' six role tags as special tokens (7B and 3B).
tokenizer_param chat_tokenizer_param(const std::string& vocab_file);

}  // namespace qel
