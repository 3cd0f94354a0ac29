// Exported tokenizer API: free functions over an opaque handle made by tokenizer_init.
// Callers bind these by their full C++ signatures. No exception leaves them: a call that runs out of
// memory is refused with an error line and gives -1, no ids or an empty text.
#pragma once

#include <string>
#include <vector>

#include "zelk_tokenizer_export.h"

struct tokenizer_param {
  std::string vocab_file;       // binary llama vocabulary (type != 0) or count-prefixed vocabulary (type 0)
  std::string bpe_vocab_file;   // byte-level BPE vocabulary, type 0 only
  std::string bpe_merges_file;  // byte-level BPE merges, type 0 only
  std::string unk_token;
  std::string bos_token;
  std::string eos_token;
  std::string pad_token;
  std::vector<std::string> special_tokens;  // kept whole when they occur in a prompt
};

// Bit set of prompt preparation steps; only the llama tokenizer (type != 0) reads it.
enum Prompt_Handing {
  SEGMENT_SPECIAL_TOKENS = 1,
  UNESCAPE_NEWLINES = 2,
  TRIM_TRAILING_SPACE = 4,
};

// type 0: byte-level BPE; any other type: llama BPE. Returns 0, or -1 with *handle unchanged.
ZELK_TOKENIZER_EXPORT int tokenizer_init(void** handle, int type, const tokenizer_param& param);
ZELK_TOKENIZER_EXPORT std::vector<int> tokenize(void* handle, const std::string& text, bool add_bos,
                                                Prompt_Handing flags);
ZELK_TOKENIZER_EXPORT void token_to_str(void* handle, int id, std::string& out);
ZELK_TOKENIZER_EXPORT void id_to_token(void* handle, int id, std::string& out);
ZELK_TOKENIZER_EXPORT int vocab_size(void* handle);
ZELK_TOKENIZER_EXPORT std::string get_unk_token(const void* handle);
ZELK_TOKENIZER_EXPORT std::string get_bos_token(const void* handle);
ZELK_TOKENIZER_EXPORT std::string get_eos_token(const void* handle);
ZELK_TOKENIZER_EXPORT std::string get_pad_token(const void* handle);
ZELK_TOKENIZER_EXPORT int get_unk_token_id(const void* handle);
ZELK_TOKENIZER_EXPORT int get_bos_token_id(const void* handle);
ZELK_TOKENIZER_EXPORT int get_eos_token_id(const void* handle);
ZELK_TOKENIZER_EXPORT int get_pad_token_id(const void* handle);
// Frees the handle and nulls *handle; a null *handle is left alone.
ZELK_TOKENIZER_EXPORT void tokenizer_release(void** handle);
