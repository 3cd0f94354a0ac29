#include <cstring>
#include <memory>

#include "tokenizer/include/zelk_tokenizer.h"
#include "tokenizer/src/tokenizer_handle.h"
#include "tokenizer/tokenizer_log.h"

namespace {

TokenizerHandle* as_handle(void* handle) { return static_cast<TokenizerHandle*>(handle); }
const TokenizerHandle* as_handle(const void* handle) { return static_cast<const TokenizerHandle*>(handle); }

int init_llama(TokenizerHandle& h, const tokenizer_param& param) {
  if (!LlamaVocab::load(param.vocab_file, h.vocab)) {
    ZELK_LOGE("llama vocab load failed.");
    return -1;
  }
  h.llama.reset(new LlamaTokenizer(h.vocab, param.special_tokens, param.unk_token, param.bos_token,
                                   param.eos_token, param.pad_token));
  return 0;
}

}  // namespace

int tokenizer_init(void** handle, int type, const tokenizer_param& param) {
  std::unique_ptr<TokenizerHandle> h(new TokenizerHandle);
  h->type = type;
  if (type == 0) {
    ZELK_LOGE("byte-level tokenizer is not available");
    return -1;
  }
  if (init_llama(*h, param) != 0) return -1;
  *handle = h.release();
  return 0;
}

std::vector<int> tokenize(void* handle, const std::string& text, bool add_bos, Prompt_Handing flags) {
  TokenizerHandle* h = as_handle(handle);
  std::vector<int> ids;
  if (text.empty()) return ids;
  if (add_bos) ids.push_back(1);
  h->llama->tokenize(text, ids, flags);
  return ids;
}

void token_to_str(void* handle, int id, std::string& out) {
  const TokenizerHandle* h = as_handle(handle);
  const std::vector<LlamaVocabEntry>& entries = h->vocab.id_to_token;
  // Copy up to the first zero byte, as a C string would.
  out = (id >= 0 && static_cast<size_t>(id) < entries.size()) ? entries[id].text.c_str() : "";
}

void id_to_token(void* handle, int id, std::string& out) {}

int vocab_size(void* handle) { return static_cast<int>(as_handle(handle)->vocab.id_to_token.size()); }

std::string get_unk_token(const void* handle) { return as_handle(handle)->llama->unk().text; }
std::string get_bos_token(const void* handle) { return as_handle(handle)->llama->bos().text; }
std::string get_eos_token(const void* handle) { return as_handle(handle)->llama->eos().text; }
std::string get_pad_token(const void* handle) { return as_handle(handle)->llama->pad().text; }
int get_unk_token_id(const void* handle) { return as_handle(handle)->llama->unk().id; }
int get_bos_token_id(const void* handle) { return as_handle(handle)->llama->bos().id; }
int get_eos_token_id(const void* handle) { return as_handle(handle)->llama->eos().id; }
int get_pad_token_id(const void* handle) { return as_handle(handle)->llama->pad().id; }

void tokenizer_release(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete as_handle(*handle);
  *handle = nullptr;
}
