/*
 * Builds the tokenizer settings: the four named llama tokens for a vocabulary file, and the chat
 * variant, which adds the role tags as special tokens on top of those settings.
 */
#include "llm_backend/apu/apu_tokenizer_param.h"

namespace qel {

tokenizer_param llama_tokenizer_param(const std::string& vocab_file) {
  tokenizer_param p;
  p.vocab_file = vocab_file;
  p.unk_token = "<unk>";
  p.bos_token = "<s>";
  p.eos_token = "</s>";
  p.pad_token = "<pad>";
  return p;
}

tokenizer_param chat_tokenizer_param(const std::string& vocab_file) {
  tokenizer_param p = llama_tokenizer_param(vocab_file);
  p.special_tokens = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:", "[|SYSTEM|]:"};
  return p;
}

}  // namespace qel
