#include <exception>
#include <memory>
#include <new>

#include "tokenizer/include/zelk_tokenizer.h"
#include "tokenizer/src/api_guard.h"
#include "tokenizer/src/count_prefixed_vocab.h"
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
  h.llama.reset(new LlamaTokenizer(h.vocab, param.special_tokens, param.unk_token, param.bos_token, param.eos_token,
                                   param.pad_token));
  return 0;
}

int init_byte_level(TokenizerHandle& h, const tokenizer_param& param) {
  if (!load_vocab(param, h.id_to_text)) {
    ZELK_LOGE("failed to load vocab");
    return -1;
  }
  // The tokenizer library reports missing or malformed BPE files by throwing; they must not escape the API.
  // Memory running out is the entry guard's to report, in the words of every entry.
  try {
    h.bloom.reset(new BloomFastTokenizer(param.bpe_vocab_file, param.bpe_merges_file, param.special_tokens, 0,
                                         param.unk_token, param.pad_token, param.bos_token, param.eos_token, false, "",
                                         "", false));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    ZELK_LOGE("failed to create BloomFastTokenizer: %s", e.what());
    return -1;
  }
  // token_to_str reads id_to_text while encoding uses the BPE ids: the two must cover the same ids.
  const int n = static_cast<int>(h.id_to_text.size());
  std::string unused;
  if ((n > 0 && !h.bloom->IdToToken(static_cast<uint32_t>(n - 1), &unused)) ||
      h.bloom->IdToToken(static_cast<uint32_t>(n), &unused)) {
    ZELK_LOGW("vocab size %d does not match the BPE vocabulary", n);
  }
  return 0;
}

int init_handle(void** handle, int type, const tokenizer_param& param) {
  std::unique_ptr<TokenizerHandle> h(new TokenizerHandle);
  h->type = type;
  if ((type == 0 ? init_byte_level(*h, param) : init_llama(*h, param)) != 0) return -1;
  *handle = h.release();
  return 0;
}

std::vector<int> token_ids(TokenizerHandle& h, const std::string& text, bool add_bos, Prompt_Handing flags) {
  std::vector<int> ids;
  if (h.type == 0) {
    paddlenlp::fast_tokenizer::core::Encoding encoding;
    h.bloom->EncodePairStrings(text, &encoding, false);
    ids.assign(encoding.GetIds().begin(), encoding.GetIds().end());
    return ids;
  }
  if (text.empty()) return ids;
  if (add_bos) ids.push_back(1);
  h.llama->tokenize(text, ids, flags);
  return ids;
}

const char* token_text(const TokenizerHandle& h, int id) {
  const std::string* text = nullptr;
  if (h.type == 0) {
    auto it = h.id_to_text.find(id);
    if (it != h.id_to_text.end()) text = &it->second;
  } else if (id >= 0 && static_cast<size_t>(id) < h.vocab.id_to_token.size()) {
    text = &h.vocab.id_to_token[id].text;
  }
  // Up to the first zero byte, as a C string would be copied.
  return text != nullptr ? text->c_str() : "";
}

// A special-token getter asks the tokenizer of the handle's type for one slot.
using BloomText = std::string (BloomFastTokenizer::*)() const;
using BloomId = uint32_t (BloomFastTokenizer::*)() const;
using LlamaSlot = const LlamaTokenizer::Slot& (LlamaTokenizer::*)() const;

// A text that cannot be copied comes back empty, as for a token the vocabulary lacks.
std::string slot_text(const char* entry, const void* handle, BloomText bloom, LlamaSlot llama) {
  const TokenizerHandle* h = as_handle(handle);
  std::string text;
  guarded(entry, [&] { text = h->type == 0 ? (h->bloom.get()->*bloom)() : (h->llama.get()->*llama)().text; });
  return text;
}

int slot_id(const void* handle, BloomId bloom, LlamaSlot llama) {
  const TokenizerHandle* h = as_handle(handle);
  return h->type == 0 ? static_cast<int>((h->bloom.get()->*bloom)()) : (h->llama.get()->*llama)().id;
}

}  // namespace

// The entries that allocate run through `guarded`: a refused call gives -1, no ids, or an empty text.
// vocab_size, the id getters and tokenizer_release allocate nothing and cannot throw.

int tokenizer_init(void** handle, int type, const tokenizer_param& param) {
  int rc = -1;
  guarded(__func__, [&] { rc = init_handle(handle, type, param); });
  return rc;
}

std::vector<int> tokenize(void* handle, const std::string& text, bool add_bos, Prompt_Handing flags) {
  std::vector<int> ids;
  guarded(__func__, [&] { ids = token_ids(*as_handle(handle), text, add_bos, flags); });
  return ids;
}

void token_to_str(void* handle, int id, std::string& out) {
  // A text that cannot be copied is given as empty, as for an id without one.
  if (!guarded(__func__, [&] { out = token_text(*as_handle(handle), id); })) out.clear();
}

void id_to_token(void* handle, int id, std::string& out) {
  // A refused call leaves the output as it was, as for an id the tokenizer does not know.
  guarded(__func__, [&] {
    const TokenizerHandle* h = as_handle(handle);
    if (h->type == 0) h->bloom->IdToToken(static_cast<uint32_t>(id), &out);
  });
}

int vocab_size(void* handle) {
  const TokenizerHandle* h = as_handle(handle);
  return static_cast<int>(h->type == 0 ? h->id_to_text.size() : h->vocab.id_to_token.size());
}

std::string get_unk_token(const void* handle) {
  return slot_text(__func__, handle, &BloomFastTokenizer::GetUNKToken, &LlamaTokenizer::unk);
}
std::string get_bos_token(const void* handle) {
  return slot_text(__func__, handle, &BloomFastTokenizer::GetBOSToken, &LlamaTokenizer::bos);
}
std::string get_eos_token(const void* handle) {
  return slot_text(__func__, handle, &BloomFastTokenizer::GetEOSToken, &LlamaTokenizer::eos);
}
std::string get_pad_token(const void* handle) {
  return slot_text(__func__, handle, &BloomFastTokenizer::GetPadToken, &LlamaTokenizer::pad);
}
int get_unk_token_id(const void* handle) {
  return slot_id(handle, &BloomFastTokenizer::GetUNKTokenId, &LlamaTokenizer::unk);
}
int get_bos_token_id(const void* handle) {
  return slot_id(handle, &BloomFastTokenizer::GetBOSTokenId, &LlamaTokenizer::bos);
}
int get_eos_token_id(const void* handle) {
  return slot_id(handle, &BloomFastTokenizer::GetEOSTokenId, &LlamaTokenizer::eos);
}
int get_pad_token_id(const void* handle) {
  return slot_id(handle, &BloomFastTokenizer::GetPadTokenId, &LlamaTokenizer::pad);
}

void tokenizer_release(void** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  delete as_handle(*handle);
  *handle = nullptr;
}
