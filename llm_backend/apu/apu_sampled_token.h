// What the 7B, 13B and 1B backends do with each sampled token: it enters the repeat-penalty window,
// whose oldest entry leaves, and its text joins the pending text.
#pragma once

#include <string>
#include <vector>

namespace qel {

// The text of the end-of-sequence token; forward stops once a piece holds it.
constexpr char kEndOfText[] = "[end of text]";

// Drops the window's oldest entry and appends `id`; an empty window (n_ctx 0) stays empty.
void slide_token_window(int id, std::vector<int>* window);

// Appends `token`'s text to `pending`: kEndOfText for the end-of-sequence id, else its piece.
void append_token_text(void* tokenizer, int token, std::string* pending);

}  // namespace qel
