#include "llm_backend/apu/apu_kv_cache_ops.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/log_capture.h"

namespace qel {
namespace {

using Bytes = std::vector<uint8_t>;

// Small geometry for the table tests: P = 6 bytes a position, S = 48 bytes a row block.
constexpr int kLen = 8, kWidth = 3, kElem = 2, kP = kWidth * kElem, kS = kLen * kP;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  return b;
}

// Expected buffer after writing n positions of every row at its region, from the byte formulas:
// row h's region is [(h+1)S + start, (h+1)S + start + n*P), start = O, 0 or -n*P.
Bytes oracle_write(Bytes cache, const Bytes& src, int O, int n, int use_offset, bool past_end, int rows,
                   int src_positions) {
  const int seg = n * kP;
  const int start = use_offset ? O : (past_end ? 0 : -seg);
  for (int h = 0; h < rows; ++h)
    for (int b = 0; b < seg; ++b) cache[(h + 1) * kS + start + b] = src[h * src_positions * kP + b];
  return cache;
}

struct RegionCase {
  int O, n, use_offset;
  bool past_end;
  int rows, src_positions;
};

const RegionCase kRegionCases[] = {
    {0, 2, 0, false, 2, 2},   // first append: the end of the view at offset 0
    {0, 2, 0, true, 2, 3},    // first append past the end: as an append at O = 0
    {12, 2, 1, false, 3, 2},  // running offset
    {12, 2, 1, true, 3, 4},   // append_past_end does not matter with an offset
    {18, 3, 0, true, 3, 3},   // without use_offset the offset is ignored
    {18, 3, 0, false, 1, 5},
    {42, 1, 1, true, 2, 1},   // the last position of the spare block
    {6, 0, 1, false, 2, 2},   // nothing to move
    {6, 2, 1, false, 0, 2},   // no rows
    {6, 2, 1, false, -1, 2},
};

TEST(ApuKvCache, AppendsWriteTheirRegions) {
  for (const RegionCase& c : kRegionCases) {
    SCOPED_TRACE(testing::Message() << "O " << c.O << " n " << c.n << " use_offset " << c.use_offset
                                    << " past_end " << c.past_end << " rows " << c.rows << " src " << c.src_positions);
    const int rows_alloc = std::max(c.rows, 1);
    const Bytes initial = pattern((rows_alloc + 1) * kS, 0x80);
    const Bytes src = pattern(rows_alloc * 5 * kP, 3);

    Bytes plain = initial;
    append_kv_cache_rows(plain.data(), src.data(), c.O, c.n, c.use_offset, kLen, kElem, /*chunk=*/99, kWidth,
                         c.rows, c.past_end);
    EXPECT_EQ(plain, oracle_write(initial, src, c.O, c.n, c.use_offset, c.past_end, c.rows, c.n));

    Bytes strided = initial;
    append_kv_cache_rows_strided(strided.data(), src.data(), c.O, c.n, c.use_offset, kLen, kElem,
                                 c.src_positions, kWidth, c.rows, c.past_end);
    EXPECT_EQ(strided, oracle_write(initial, src, c.O, c.n, c.use_offset, c.past_end, c.rows, c.src_positions));

    // A sliding append whose window is not full is the strided append, and reports no shift.
    for (bool enabled : {false, true}) {
      Bytes sliding = initial;
      KvSlidingState state{enabled, /*capacity=*/kLen, /*window=*/4, /*sink=*/1, 0, 0};
      int O = c.O;
      append_kv_cache_sliding(sliding.data(), src.data(), &O, c.n, c.use_offset, kLen, kElem, c.src_positions,
                              kWidth, c.rows, c.past_end, &state);
      EXPECT_EQ(sliding, strided);
      EXPECT_EQ(state.shift, 0);
      EXPECT_EQ(O, c.O);
    }

    // Copying between buffers moves exactly the same region, from the same byte positions.
    const Bytes other = pattern((rows_alloc + 1) * kS, 0x11);
    Bytes dst = initial;
    copy_kv_cache_rows(dst.data(), other.data(), c.O, c.n, c.use_offset, kLen, kElem, kWidth, c.rows, c.past_end);
    Bytes want = initial;
    const int seg = c.n * kP, start = c.use_offset ? c.O : (c.past_end ? 0 : -seg);
    for (int h = 0; h < c.rows; ++h)
      for (int b = 0; b < seg; ++b) want[(h + 1) * kS + start + b] = other[(h + 1) * kS + start + b];
    EXPECT_EQ(dst, want);
  }
}

TEST(ApuKvCache, TruncateZeroesTheNewestPositions) {
  struct Case {
    int O, n, rows;
    bool zeroes;
  };
  const Case cases[] = {{18, 2, 2, true}, {18, 3, 3, true}, {12, 3, 2, false}, {0, 1, 2, false},
                        {30, 0, 2, false}, {48, 8, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "O " << c.O << " n " << c.n << " rows " << c.rows);
    const Bytes initial = pattern((c.rows + 1) * kS, 0x40);
    Bytes cache = initial;
    const int O = c.O;
    truncate_kv_cache(cache.data(), &O, c.n, kLen, kElem, kWidth, c.rows);
    EXPECT_EQ(O, c.O);
    Bytes want = initial;
    if (c.zeroes) {
      for (int h = 0; h < c.rows; ++h)
        for (int b = c.O - c.n * kP; b < c.O; ++b) want[(h + 1) * kS + b] = 0;
    }
    EXPECT_EQ(cache, want);
  }
}

TEST(ApuKvCache, ClearZeroesEveryRowBlock) {
  for (int rows : {-1, 0, 2}) {
    SCOPED_TRACE(rows);
    const size_t blocks = static_cast<size_t>(std::max(rows, 0) + 1);
    Bytes cache = pattern((blocks + 1) * kS, 0x20);
    const Bytes initial = cache;
    clear_kv_cache(cache.data(), kLen, kElem, kWidth, rows);
    Bytes want = initial;
    if (rows >= 0) std::fill_n(want.begin(), blocks * kS, 0);
    EXPECT_EQ(cache, want);
  }
}

// One-byte positions make the slide easy to follow by hand: cache_len 10, two rows, capacity 6,
// window 4, sink 2, O = 6 positions, 2 new positions from sources of 3.
TEST(ApuKvCache, SlidingAppendKeepsSinkAndNewestWindow) {
  Bytes cache(30);
  for (size_t i = 0; i < cache.size(); ++i) cache[i] = static_cast<uint8_t>(i);
  const Bytes src = {200, 201, 202, 210, 211, 212};
  KvSlidingState state{true, 6, 4, 2, 0, 0};
  int O = 6;
  append_kv_cache_sliding(cache.data(), src.data(), &O, 2, 1, 10, 1, 3, 1, 2, false, &state);
  // Row block h+1 starts at 10(h+1); base = 10(h+1) + 1. Bytes base+4 and base+5 move to base+2, the
  // two bytes from base+4 are zeroed, and the new positions land at 10(h+1) + 6 - 2.
  const Bytes want = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,    //
                      10, 11, 12, 15, 200, 201, 0, 17, 18, 19,  //
                      20, 21, 22, 25, 210, 211, 0, 27, 28, 29};
  EXPECT_EQ(cache, want);
  EXPECT_EQ(state.shift, 2);
  EXPECT_EQ(O, 6);

  // Full, but the offset does not exceed the window: nothing moves and the append goes to O.
  Bytes still(30);
  for (size_t i = 0; i < still.size(); ++i) still[i] = static_cast<uint8_t>(i);
  KvSlidingState wide{true, 6, 6, 2, 0, 0};
  O = 6;
  append_kv_cache_sliding(still.data(), src.data(), &O, 2, 1, 10, 1, 3, 1, 2, false, &wide);
  Bytes want_still(30);
  for (size_t i = 0; i < want_still.size(); ++i) want_still[i] = static_cast<uint8_t>(i);
  want_still[16] = 200, want_still[17] = 201, want_still[26] = 210, want_still[27] = 211;
  EXPECT_EQ(still, want_still);
  EXPECT_EQ(wide.shift, 0);
}

TEST(ApuKvCache, SlidingAppendWithoutStateCopiesNothing) {
  nolktest::LogCapture log;
  Bytes cache = pattern(3 * kS, 1);
  const Bytes initial = cache;
  const Bytes src = pattern(4 * kP, 9);
  int O = 0;
  append_kv_cache_sliding(cache.data(), src.data(), &O, 2, 1, kLen, kElem, 2, kWidth, 2, false, nullptr);
  EXPECT_EQ(cache, initial);
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].text, "append cache ring buffer sliding state is nullptr");
  EXPECT_EQ(log.lines()[0].priority, ANDROID_LOG_ERROR);
}

// Chunks of random sizes appended at the running offset (with rollbacks of the newest positions) must
// leave every row's view holding its tokens as the newest positions and zeros before them.
TEST(ApuKvCache, ChunkedAppendsLeaveTheNewestPositionsLast) {
  constexpr int L = 16, W = 2, E = 2, P = W * E, S = L * P, rows = 3;
  auto token = [](int h, int t, int b) { return static_cast<uint8_t>(b == 0 ? h + 1 : b == 1 ? t + 1 : 0xC0 | b); };
  std::mt19937 rng(113);
  for (int trial = 0; trial < 40; ++trial) {
    Bytes cache(static_cast<size_t>(rows + 1) * S, 0xFF);
    clear_kv_cache(cache.data(), L, E, W, rows);
    int O = 0, total = 0;
    while (total < L) {
      const int n = 1 + static_cast<int>(rng() % std::min(5, L - total));
      const int src_positions = n + static_cast<int>(rng() % 3);
      Bytes src(static_cast<size_t>(rows) * src_positions * P, 0xAA);
      for (int h = 0; h < rows; ++h)
        for (int j = 0; j < n; ++j)
          for (int b = 0; b < P; ++b) src[(h * src_positions + j) * P + b] = token(h, total + j, b);
      const bool first_past_end = total == 0 && (rng() & 1);
      if (first_past_end) {
        append_kv_cache_rows_strided(cache.data(), src.data(), 0, n, 0, L, E, src_positions, W, rows, true);
      } else {
        append_kv_cache_rows_strided(cache.data(), src.data(), O, n, 1, L, E, src_positions, W, rows, false);
      }
      O += n * P;
      total += n;
      if (total > 1 && rng() % 4 == 0) {  // roll back rejected positions
        const int k = 1 + static_cast<int>(rng() % (total - 1));
        truncate_kv_cache(cache.data(), &O, k, L, E, W, rows);
        O -= k * P;
        total -= k;
      }
      for (int h = 0; h < rows; ++h) {
        const uint8_t* view = cache.data() + O + h * S;
        for (int q = 0; q < L; ++q) {
          const int t = q - (L - total);
          for (int b = 0; b < P; ++b)
            ASSERT_EQ(view[q * P + b], t >= 0 ? token(h, t, b) : 0)
                << "trial " << trial << " total " << total << " row " << h << " position " << q;
        }
      }
    }
  }
}

TEST(ApuKvCache, Shift1bMovesEveryBlockTowardItsEnd) {
  constexpr size_t kBlock = static_cast<size_t>(kKvPositions1b) * kKvWidth1b;
  auto value = [](size_t b, size_t p, size_t e) { return static_cast<uint16_t>((b * 977 + p * 131 + e) | 1); };
  struct Case {
    int n_valid, n_layers, shift;
  };
  const Case cases[] = {{32, 1, 0}, {31, 1, 1}, {17, 2, 15}, {1, 1, 31}, {0, 1, 32}, {5, 0, 0}, {5, -1, 0},
                        {40, 1, 0}, {-3, 1, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n_valid " << c.n_valid << " n_layers " << c.n_layers);
    const size_t blocks = static_cast<size_t>(std::max(c.n_layers, 1)) * kKvBlocks1b;
    std::vector<uint16_t> cache(blocks * kBlock);
    for (size_t b = 0; b < blocks; ++b)
      for (size_t p = 0; p < kKvPositions1b; ++p)
        for (size_t e = 0; e < kKvWidth1b; ++e) cache[(b * kKvPositions1b + p) * kKvWidth1b + e] = value(b, p, e);
    shift_kv_cache_1b(1, cache.data(), c.n_valid, c.n_layers);
    size_t mismatches = 0;
    for (size_t b = 0; b < blocks; ++b)
      for (size_t p = 0; p < kKvPositions1b; ++p)
        for (size_t e = 0; e < kKvWidth1b; ++e) {
          const size_t s = static_cast<size_t>(c.shift);
          const uint16_t want = p >= s ? value(b, p - s, e) : 0;
          mismatches += cache[(b * kKvPositions1b + p) * kKvWidth1b + e] != want;
        }
    EXPECT_EQ(mismatches, 0u);
  }
}

}  // namespace
}  // namespace qel
