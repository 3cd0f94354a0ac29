// Prompt and window bookkeeping shared by the 13B and 1B backends: the prompt limit, the two ids around
// every prompt, the pending tokens the next step feeds, the n_ctx-entry token window, and the shift that
// keeps the conversation inside n_ctx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel {

// Ids that open (after the prompt's first token) and close every prompt.
constexpr int kPromptOpenId = 50000;
constexpr int kPromptCloseId = 50001;

// False, with an error line, when a prompt of `size` tokens leaves fewer than four positions of n_ctx.
bool prompt_fits_context(size_t size, int32_t n_ctx);

// Wraps a non-empty prompt in the two ids and appends it to the pending tokens (after the last
// answer's final token, whose end-of-sequence id becomes the newline list's first token) and to the
// window, whose oldest entries make room. An empty prompt changes nothing.
void add_prompt_tokens(std::vector<int> prompt, const std::vector<int>& newline, int eos,
                       std::vector<int>* pending, std::vector<int>* window);

// When n_past plus the pending tokens exceed n_ctx, puts the newest half of the n_past - keep evaluated
// tokens (read from the window, never before its start) in front of the pending tokens, sets n_past
// to 0 and returns true: the models then start over with a prefill of the pending tokens.
bool shift_context_window(int32_t n_ctx, int32_t keep, const std::vector<int>& window, int32_t* n_past,
                          std::vector<int>* pending);

}  // namespace qel
