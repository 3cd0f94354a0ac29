/*
 * Prompt bookkeeping: a length check against n_ctx, the wrapping of each prompt into the pending
 * list and the fixed-length window, and the refilling of pending from the window when n_ctx would
 * overflow.
 */
#include "llm_backend/apu/apu_13b_prompt.h"

#include <algorithm>

#include "llm_backend/common/qel_log.h"

namespace qel {

bool prompt_fits_context(size_t size, int32_t n_ctx) {
  // Compared in 64 bits, so an n_ctx below 4 refuses every prompt.
  if (static_cast<int64_t>(size) <= static_cast<int64_t>(n_ctx) - 4) return true;
  QEL_LOGE("input prompt length(%lu) exceeds ctx length(%d)", static_cast<unsigned long>(size), n_ctx);
  return false;
}

void add_prompt_tokens(std::vector<int> prompt, const std::vector<int>& newline, int eos,
                       std::vector<int>* pending, std::vector<int>* window) {
  if (prompt.empty()) return;
  prompt.insert(prompt.begin() + 1, kPromptOpenId);
  prompt.push_back(kPromptCloseId);
  if (!pending->empty() && pending->back() == eos) {
    // Without a newline token the end-of-sequence token is simply not fed again.
    if (newline.empty())
      pending->pop_back();
    else
      pending->back() = newline.front();
  }
  // The prompt follows the last answer's final token, in the order the window records them.
  pending->insert(pending->end(), prompt.begin(), prompt.end());
  // The window keeps its length: a 5-token wrapped prompt drops the 5 oldest entries, and a prompt
  // longer than the window keeps only its newest tokens.
  const size_t drop = std::min(prompt.size(), window->size());
  window->erase(window->begin(), window->begin() + drop);
  window->insert(window->end(), prompt.end() - drop, prompt.end());
}

bool shift_context_window(int32_t n_ctx, int32_t keep, const std::vector<int>& window, int32_t* n_past,
                          std::vector<int>* pending) {
  const int count = static_cast<int>(pending->size());
  if (*n_past + count <= n_ctx) return false;
  const int n_left = *n_past - keep;
  const int size = static_cast<int>(window.size());
  // Example: n_ctx 2048, keep 0, n_past 2040, 20 pending and a full window give end 2028 and begin
  // 1008, so 1020 window tokens go in front.
  const int end = std::max(0, std::min(n_ctx - count, size));
  const int begin = std::min(end, std::max(0, n_ctx - n_left / 2 - count));
  pending->insert(pending->begin(), window.begin() + begin, window.begin() + end);
  *n_past = 0;
  return true;
}

}  // namespace qel
