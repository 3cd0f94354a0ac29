// The prompt and window bookkeeping the 13B and 1B backends share: the two ids, the end-of-sequence
// replacement, the window, and the shift with its slice clamped to the window.
#include <gtest/gtest.h>

#include <vector>

#include "llm_backend/apu/apu_13b_prompt.h"

namespace {

using Ids = std::vector<int>;

TEST(PromptTokens, WrapsAndAppendsAfterThePendingToken) {
  struct Case {
    const char* what;
    Ids prompt, newline, pending, window;
    Ids want_pending, want_window;
  };
  const Case cases[] = {
      {"first prompt", {7, 8, 9}, {13}, {}, {0, 0, 0, 0, 0, 0}, {7, 50000, 8, 9, 50001}, {0, 7, 50000, 8, 9, 50001}},
      {"after an answer", {7}, {13}, {5}, {0, 0, 0, 0, 1, 5}, {5, 7, 50000, 50001}, {0, 1, 5, 7, 50000, 50001}},
      {"after the end", {7}, {13, 14}, {2}, {0, 0, 0, 0, 1, 2}, {13, 7, 50000, 50001}, {0, 1, 2, 7, 50000, 50001}},
      {"no newline token", {7}, {}, {2}, {0, 0, 0, 0}, {7, 50000, 50001}, {0, 7, 50000, 50001}},
      {"empty prompt", {}, {13}, {2}, {0, 1, 2}, {2}, {0, 1, 2}},
      {"window shorter", {7, 8}, {13}, {}, {0, 0}, {7, 50000, 8, 50001}, {8, 50001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ids pending = c.pending, window = c.window;
    // The third argument is the end-of-sequence id.
    qel::add_prompt_tokens(c.prompt, c.newline, 2, &pending, &window);
    EXPECT_EQ(pending, c.want_pending);
    EXPECT_EQ(window, c.want_window);
  }
}

TEST(PromptTokens, ShiftPrependsTheNewestHalfClampedToTheWindow) {
  const Ids window = {10, 11, 12, 13, 14, 15, 16, 17};  // n_ctx 8, the last entry is pending
  struct Case {
    const char* what;
    int n_past, keep;
    Ids pending;
    bool shifted;
    Ids want_pending;
  };
  const Case cases[] = {
      {"fits", 7, 0, {17}, false, {17}},
      {"half of seven", 8, 0, {17}, true, {13, 14, 15, 16, 17}},  // 8 / 2 = 4 evaluated tokens kept
      {"keep shortens the half", 8, 4, {17}, true, {15, 16, 17}},
      {"start before the window", 20, 0, {17}, true, {10, 11, 12, 13, 14, 15, 16, 17}},
      {"pending beyond n_ctx", 0, 0, Ids(9, 3), true, Ids(9, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t n_past = c.n_past;
    Ids pending = c.pending;
    EXPECT_EQ(qel::shift_context_window(8, c.keep, window, &n_past, &pending), c.shifted);
    EXPECT_EQ(pending, c.want_pending);
    // A shift always resets n_past to 0; otherwise n_past is left as it was.
    EXPECT_EQ(n_past, c.shifted ? 0 : c.n_past);
  }
}

}  // namespace
