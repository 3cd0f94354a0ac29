// Cache update kernels: where each step's new keys and values land in the decode windows.
#include "llm_backend/htp/kv_update_jobs.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel {
namespace {

// Distinct nonzero byte for (head, row/channel, column) of an output block.
uint8_t mark(int h, int a, int b) { return static_cast<uint8_t>(1 + (h * 53 + a * 7 + b) % 250); }

// With zero-copy set, each head's one new row lands at window row L - 1 after the window start has
// moved by pos. Values move by pos rows of d bytes; keys, stored as channel rows of L, move by pos
// bytes.
TEST(KvUpdateJobs, ZeroCopyDecodeWritesAtTheAdvancedWindowsLastRow) {
  // H 4, d 128, L 1023, one new row, shift_total 5 and t 1 (pos 6), layer 8.
  kv_job_shape s;
  s.H = 4, s.d = 128, s.P = 1, s.L = 1023;
  const int64_t layer = 8, pos = 6;
  // Per-layer block sizes in bytes, used only to reach layer 8: values 1023 * 128 * 5 = 654720,
  // keys 1023 * 513 = 524799.
  const int64_t v_layer = int64_t{1023} * 128 * 5, k_layer = int64_t{1023} * 513;
  std::vector<uint8_t> src(4 * 128), values(v_layer * 9), keys(k_layer * 9);
  for (int h = 0; h < 4; ++h)
    for (int c = 0; c < 128; ++c) src[h * 128 + c] = mark(h, 0, c);
  decode_values_to_window(src.data(), values.data() + layer * v_layer, s, true, pos);
  decode_keys_to_window(src.data(), keys.data() + layer * k_layer, s, true, pos);
  // Traced: layer 8 is 5237760, pos 6 adds 6 * 128 = 768, head 2 adds 261888, and row L - 1 adds
  // 130816.
  const int64_t v_at = 8 * (1023 * 128 * 5) + 6 * 128 + 2 * 128 * 1023 + 128 * 1022;
  size_t written = 0;
  // Only H * d = 512 bytes in the whole buffer may be nonzero, so nothing outside the four head
  // rows of layer 8 was written.
  for (uint8_t b : values) written += b != 0;
  EXPECT_EQ(written, 4u * 128);
  for (int c = 0; c < 128; ++c) {
    EXPECT_EQ(values[v_at + c], mark(2, 0, c));
    // Key channel c of head 2 sits at column L - 1 of its channel row, shifted by pos bytes rather
    // than by rows.
    EXPECT_EQ(keys[8 * (1023 * 513) + 6 + 2 * 128 * 1023 + c * 1023 + 1022], mark(2, 0, c)) << c;
  }
}

// Without zero-copy, each head's window slides up by P rows and the P new rows fill its end. For
// example, with L 5 and P 2, old rows 2..4 become rows 0..2.
TEST(KvUpdateJobs, SlidingDecodeDropsTheOldestRowsAndAppendsTheNewOnes) {
  kv_job_shape s;
  s.H = 2, s.d = 3, s.P = 2, s.L = 5;
  std::vector<uint8_t> values(2 * 3 * 5), keys(2 * 3 * 5), src(2 * 3 * 2);
  for (int h = 0; h < 2; ++h)
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        // Values are laid out [head][row][channel] and keys [head][channel][row], and both get the
        // same byte for the same cell.
        values[(h * 5 + r) * 3 + c] = static_cast<uint8_t>(100 + h * 50 + r * 10 + c);
        keys[(h * 3 + c) * 5 + r] = static_cast<uint8_t>(100 + h * 50 + r * 10 + c);
      }
  // Values: rows of d; keys: channel rows of N.
  std::vector<uint8_t> src_k(src.size());
  for (int h = 0; h < 2; ++h)
    for (int n = 0; n < 2; ++n)
      for (int c = 0; c < 3; ++c) {
        // The new rows use the same two layouts, with N = P columns in the key source.
        src[(h * 2 + n) * 3 + c] = mark(h, n, c);
        src_k[(h * 3 + c) * 2 + n] = mark(h, n, c);
      }
  decode_values_to_window(src.data(), values.data(), s, false, 0);
  decode_keys_to_window(src_k.data(), keys.data(), s, false, 0);
  for (int h = 0; h < 2; ++h)
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        // For example, r 1 expects old row 3, and r 4 expects new row 1.
        const uint8_t want = r < 3 ? static_cast<uint8_t>(100 + h * 50 + (r + 2) * 10 + c) : mark(h, r - 3, c);
        EXPECT_EQ(values[(h * 5 + r) * 3 + c], want) << h << r << c;
        EXPECT_EQ(keys[(h * 3 + c) * 5 + r], want) << h << r << c;
      }
}

// Of an output of P rows, the t valid rows starting at row skip go to window rows L - t..L - 1 of
// each head. This holds whether source and window share memory or not.
TEST(KvUpdateJobs, PrefillPlacesTheValidRowsAtTheWindowsEnd) {
  const struct {
    int P, L, t, skip;
    bool in_place;
  } cases[] = {
      {128, 128, 20, 108, true},  // left padding: rows 108..127 become rows L - 20..L - 1
      {128, 128, 20, 0, true},    // no padding: rows 0..19
      {6, 9, 4, 0, true},         // window longer than the output, in the same memory
      {6, 9, 4, 2, false},
  };
  for (const auto& c : cases) {
    kv_job_shape s;
    s.H = 3, s.d = 4, s.P = c.P, s.L = c.L;
    const size_t out = size_t{3} * 4 * c.P, win = size_t{3} * 4 * c.L;
    std::vector<uint8_t> v_out(out), k_out(out);
    for (int h = 0; h < 3; ++h)
      for (int r = 0; r < c.P; ++r)
        for (int ch = 0; ch < 4; ++ch) {
          v_out[(h * c.P + r) * 4 + ch] = mark(h, r, ch);
          k_out[(h * 4 + ch) * c.P + r] = mark(h, r, ch);
        }
    // The window buffer is at least as large as the output, so the in-place cases can first hold
    // the output in it.
    std::vector<uint8_t> v_win(std::max(out, win)), k_win(std::max(out, win));
    if (c.in_place) {
      std::copy(v_out.begin(), v_out.end(), v_win.begin());
      std::copy(k_out.begin(), k_out.end(), k_win.begin());
    }
    // In place, the source and the destination are the same buffer.
    prefill_values_to_window(c.in_place ? v_win.data() : v_out.data(), v_win.data(), s, c.t, c.skip);
    prefill_keys_to_window(c.in_place ? k_win.data() : k_out.data(), k_win.data(), s, c.t, c.skip);
    for (int h = 0; h < 3; ++h)
      for (int r = c.L - c.t; r < c.L; ++r)
        for (int ch = 0; ch < 4; ++ch) {
          // For example, in case {6, 9, 4, 2} window row 5 gets output row 2, and row 8 gets
          // output row 5.
          const uint8_t want = mark(h, c.skip + r - (c.L - c.t), ch);
          ASSERT_EQ(v_win[(h * c.L + r) * 4 + ch], want) << c.P << " " << h << " " << r;
          ASSERT_EQ(k_win[(h * 4 + ch) * c.L + r], want) << c.P << " " << h << " " << r;
        }
  }
}

}  // namespace
}  // namespace qel
