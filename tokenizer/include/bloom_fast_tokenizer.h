// Byte-level BPE tokenizer: the byte-level BPE library's pipeline set up with NFC, the split and
// byte-level pre-tokenizers and the RoBERTa post-processor, plus four special-token slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fast_tokenizer/core/tokenizer.h"
#include "zelk_tokenizer_export.h"

class ZELK_TOKENIZER_EXPORT BloomFastTokenizer : public paddlenlp::fast_tokenizer::core::Tokenizer {
 public:
  // `max_len` 0 means no truncation. Errors in the vocabulary or merges files are the library's
  // exceptions. A slot whose text the vocabulary lacks keeps id UINT32_MAX (-1 as int).
  BloomFastTokenizer(const std::string& vocab_file, const std::string& merges_file,
                     const std::vector<std::string>& added_special_tokens, unsigned int max_len,
                     const std::string& unk_token, const std::string& pad_token, const std::string& bos_token,
                     const std::string& eos_token, bool add_prefix_space, const std::string& continuing_subword_prefix,
                     const std::string& end_of_word_suffix, bool trim_offsets);

  std::string GetPadToken() const { return pad_token_; }
  std::string GetUNKToken() const { return unk_token_; }
  std::string GetBOSToken() const { return bos_token_; }
  std::string GetEOSToken() const { return eos_token_; }
  uint32_t GetPadTokenId() const { return pad_token_id_; }
  uint32_t GetUNKTokenId() const { return unk_token_id_; }
  uint32_t GetBOSTokenId() const { return bos_token_id_; }
  uint32_t GetEOSTokenId() const { return eos_token_id_; }

 private:
  std::string pad_token_;
  uint32_t pad_token_id_ = UINT32_MAX;
  std::string unk_token_;
  uint32_t unk_token_id_ = UINT32_MAX;
  std::string bos_token_;
  uint32_t bos_token_id_ = UINT32_MAX;
  std::string eos_token_;
  uint32_t eos_token_id_ = UINT32_MAX;
};
