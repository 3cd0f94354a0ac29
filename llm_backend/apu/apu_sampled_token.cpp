/*
 * Keeps the repeat-penalty window at a fixed length and turns sampled tokens into pending text.
 */
#include "llm_backend/apu/apu_sampled_token.h"

#include "qel_base.h"
#include "zelk_tokenizer.h"

namespace qel {

void slide_token_window(int id, std::vector<int>* window) {
  if (window->empty()) return;
  window->erase(window->begin());
  window->push_back(id);
}

void append_token_text(void* tokenizer, int token, std::string* pending) {
  // The end-of-sequence id never reaches token_to_str; its fixed text is appended instead.
  if (token == llm_token_eos()) {
    *pending += kEndOfText;
    return;
  }
  std::string piece;
  token_to_str(tokenizer, token, piece);
  *pending += piece;
}

}  // namespace qel
