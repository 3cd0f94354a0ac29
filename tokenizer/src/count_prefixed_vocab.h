// Count-prefixed vocabulary: i32 count, then per id a u32 length and that many bytes of token text.
#pragma once

#include <string>
#include <unordered_map>

#include "tokenizer/include/zelk_tokenizer.h"

// Reads `params.vocab_file` into `id_to_text`. False when the file cannot be opened or is cut short.
bool load_vocab(const tokenizer_param& params, std::unordered_map<int, std::string>& id_to_text);
