/*
 * Checks the APU tensor helpers against oracles written here: chunk and decode-row causal masks,
 * RoPE cos/sin tables and their row gathers, and int4 dequantisation. Type 1 means fp16 output,
 * and the mask and RoPE oracles treat every other type as int16. Buffers start filled with a
 * marker value and are often padded with guard elements, so any write outside the intended range
 * shows up as a changed marker. The fixed-geometry 1b functions are compared with the general ones
 * whenever a case uses `kCacheLen1b` and `kChunk1b`.
 */
#include "llm_backend/apu/apu_tensor_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "llm_backend/apu/apu_int4_dequant.h"
#include "tests/llm_backend/apu2/fp16_oracle.h"

namespace qel {
namespace {

using apu2test::bits_float;
using apu2test::fp16_from_float;
using apu2test::fp16_to_float;

// ---- masks ----

struct ChunkStep {
  // Cache positions the unmask call opens, counted back from the last cache column.
  int n_cached;
  // Rows of the chunk holding real tokens; rows at or past this index are masked again.
  int n_valid;
};

// Expected chunk mask after init and the given unmask calls, decided element by element.
std::vector<uint16_t> oracle_chunk_mask(int type, int L, int chunk, const std::vector<ChunkStep>& steps) {
  // Masked value per type; a visible element is 0.
  const uint16_t m = type == 1 ? 0xF0E2 : 0x8000;
  // Each row has L cache columns followed by chunk columns for the chunk itself.
  const int width = L + chunk;
  std::vector<uint16_t> out(static_cast<size_t>(chunk) * width);
  for (int i = 0; i < chunk; ++i) {
    for (int c = 0; c < width; ++c) {
      const bool chunk_col = c >= L;
      // After init only chunk columns on or left of the diagonal are visible (causal within the
      // chunk), and every cache column is masked.
      bool visible = chunk_col && c - L <= i;
      for (const ChunkStep& s : steps) {
        // Steps accumulate: each one opens the last n_cached cache columns in every row, and a
        // later smaller n_cached never closes them again.
        if (!chunk_col && c >= L - s.n_cached) visible = true;
        // Rows past n_valid are masked again. For int16 the whole row is masked; for fp16 only the
        // diagonal chunk columns are, so cache columns stay open. Example with L 16, chunk 8 and
        // step {16,5}: row 6 ends fully masked for type 2, but for type 1 it keeps columns 0..15
        // visible.
        if (i >= s.n_valid && (type != 1 || (chunk_col && c - L <= i))) visible = false;
      }
      out[static_cast<size_t>(i) * width + c] = visible ? 0 : m;
    }
  }
  return out;
}

TEST(ApuMasks, ChunkMaskMatchesOracle) {
  struct Case {
    int type, L, chunk;
    std::vector<ChunkStep> steps;
  };
  const Case cases[] = {
      {1, 16, 8, {}},
      {2, 16, 8, {}},
      {1, 16, 8, {{0, 8}}},           // first chunk, full: nothing masked beyond init
      {2, 16, 8, {{0, 3}}},           // first chunk, partial: only surplus rows masked
      {1, 16, 8, {{0, 3}}},           // fp16: surplus rows re-mask only their chunk columns
      {1, 16, 8, {{0, 8}, {8, 8}, {16, 5}}},
      {2, 16, 8, {{0, 8}, {8, 8}, {16, 5}}},
      {7, 12, 4, {{0, 4}, {4, 1}}},   // unknown type behaves as int16
      {1, 1024, 32, {{0, 32}, {32, 32}, {64, 17}}},
      {2, 1024, 32, {{0, 32}, {32, 32}, {64, 17}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " L " << c.L << " chunk " << c.chunk
                                    << " steps " << c.steps.size());
    const int count = c.chunk * (c.L + c.chunk);
    // The 0x1234 prefill proves that init writes every one of the count elements.
    std::vector<uint16_t> mask(count, 0x1234);
    init_causal_mask(c.type, mask.data(), count, c.L, c.chunk);
    for (const ChunkStep& s : c.steps) unmask_cached_positions(c.type, mask.data(), s.n_cached, s.n_valid, c.L, c.chunk);
    EXPECT_EQ(mask, oracle_chunk_mask(c.type, c.L, c.chunk, c.steps));

    // The 1b functions take no L or chunk, so they are compared only on cases built with their
    // fixed geometry, and must give the same mask.
    if (c.L == kCacheLen1b && c.chunk == kChunk1b) {
      std::vector<uint16_t> mask1b(count, 0x1234);
      init_causal_mask_1b(c.type, mask1b.data(), count);
      for (const ChunkStep& s : c.steps) unmask_cached_positions_1b(c.type, mask1b.data(), s.n_cached, s.n_valid);
      EXPECT_EQ(mask1b, mask);
    }
  }
}

TEST(ApuMasks, OutOfRangeCountsStayInsideTheMask) {
  const int L = 8, chunk = 4, count = chunk * (L + chunk);
  // Sixteen guard elements on each side catch any write before or after the mask.
  std::vector<uint16_t> buf(count + 2 * 16, 0x5555);
  uint16_t* mask = buf.data() + 16;
  init_causal_mask(2, mask, count, L, chunk);
  // Counts above L and chunk must behave exactly like n_cached = L and n_valid = chunk, as the
  // oracle call with {L, chunk} shows.
  unmask_cached_positions(2, mask, L + 5, chunk + 3, L, chunk);
  EXPECT_EQ(std::vector<uint16_t>(mask, mask + count), oracle_chunk_mask(2, L, chunk, {{L, chunk}}));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buf[i], 0x5555);
    EXPECT_EQ(buf[16 + count + i], 0x5555);
  }
}

TEST(ApuMasks, DecodeRowOpensTheNewestPositions) {
  struct Case {
    int type, L;
    std::vector<int> ns;  // unmask calls in order
    // Expected run of zeros at the end of the row. It is 0 for n of 0 or below, and capped at the
    // row length L+1, so n 40 with L 16 gives 17.
    int visible;          // expected visible elements at the end of the row
  };
  const Case cases[] = {
      {1, 16, {1}, 1},       {2, 16, {1}, 1},       {2, 16, {0}, 0},      {1, 16, {-3}, 0},
      {2, 16, {3, 4, 5}, 5}, {1, 16, {17}, 17},     {2, 16, {40}, 17},    {1, 1024, {900}, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " L " << c.L << " last n " << c.ns.back());
    // The row has L+1 elements with four guard elements on each side.
    std::vector<uint16_t> buf(c.L + 1 + 8, 0x7777);
    uint16_t* row = buf.data() + 4;
    fill_mask(c.type, row, c.L + 1);
    for (int n : c.ns) {
      // The 1b row function has its length built in, so it is used only when L equals
      // `kCacheLen1b`.
      if (c.L == kCacheLen1b) {
        unmask_cached_positions_row_1b(c.type, row, n);
      } else {
        unmask_cached_positions_row(c.type, row, n, c.L);
      }
    }
    const uint16_t m = c.type == 1 ? 0xF0E2 : 0x8000;
    // Column col is open when col > L - visible. For example, L 16 and visible 5 open columns
    // 12..16 and keep 0..11 masked.
    for (int col = 0; col <= c.L; ++col) EXPECT_EQ(row[col], col > c.L - c.visible ? 0 : m) << "column " << col;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(buf[i], 0x7777);
      EXPECT_EQ(buf[buf.size() - 1 - i], 0x7777);
    }
  }
}

// ---- RoPE ----

// Reference: the table formula in single precision, converted by the reference rounding rules.
uint16_t oracle_rope_value(int type, float v, int* exact_halves) {
  // fp16 tables round the float straight to binary16 with ties to even.
  if (type == 1) return fp16_from_float(v);
  // int16 tables store v divided by the fixed step q, rounded to nearest with halves away from
  // zero, then clamped to the int16 range.
  const float q = bits_float(0x38000100);
  const float x = v / q;
  // Counts exact ties, so the test can show the halfway rounding rule was actually reached.
  if (x - std::trunc(x) == 0.5f || x - std::trunc(x) == -0.5f) ++*exact_halves;
  const long r = std::lround(x);  // halves away from zero
  return static_cast<uint16_t>(static_cast<int16_t>(std::min(32767L, std::max(-32768L, r))));
}

TEST(ApuRope, TableMatchesReferenceFormula) {
  struct Case {
    int type;
    size_t rows, d;
    float scale;
  };
  const Case cases[] = {{1, 2048, 128, 1.0f}, {2, 2048, 128, 1.0f}, {2, 300, 64, 4.0f},
                        {1, 300, 64, 0.5f},   {2, 5, 2, 1.0f},      {3, 40, 10, 1.0f}};
  int exact_halves = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " rows " << c.rows << " d " << c.d << " scale " << c.scale);
    std::vector<uint16_t> table(c.rows * 2 * c.d, 0xABCD);
    build_rope_table(c.type, table.data(), c.rows, c.d, c.scale);
    // With a scale other than 1, the base becomes (scale*10000)^(d/(d-2)). The float base used by
    // the oracle is checked against the double one to within 1e-5 relative.
    const double base = c.scale == 1.0f ? 10000.0
                                         : std::pow(double(c.scale) * 10000.0, double(c.d) / double(c.d - 2));
    const float basef = c.scale == 1.0f ? 10000.0f : std::pow(c.scale * 10000.0f, float(c.d) / float(c.d - 2));
    EXPECT_NEAR(basef, base, base * 1e-5);
    size_t mismatches = 0;
    for (size_t p = 0; p < c.rows; ++p) {
      const uint16_t* row = table.data() + p * 2 * c.d;
      for (size_t k = 0; k < c.d / 2; ++k) {
        // The angle for position p and frequency index k is p / base^(2k/d), computed in single
        // precision as the table is.
        const float theta = float(p) / std::pow(basef, float(2 * k) / float(c.d));
        const uint16_t want_cos = oracle_rope_value(c.type, std::cos(theta), &exact_halves);
        const uint16_t want_sin = oracle_rope_value(c.type, std::sin(theta), &exact_halves);
        const size_t h = c.d / 2;
        // Each row holds 2*d values: cos of the d/2 angles written twice (at k and at h+k), then
        // sin in the same layout.
        mismatches += (row[k] != want_cos) + (row[h + k] != want_cos) + (row[c.d + k] != want_sin) +
                      (row[c.d + h + k] != want_sin);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    if (c.type == 1 && c.scale == 1.0f) {
      // Column 0 has k = 0, so the angle is p itself. Every 97th row is checked against cos(p)
      // directly, without going through the base.
      for (size_t p = 0; p < c.rows; p += 97) EXPECT_EQ(table[p * 2 * c.d], fp16_from_float(std::cos(float(p))));
    }
  }
  // The int16 tables hold values exactly halfway between two integers, so the rounding rule is exercised.
  EXPECT_GT(exact_halves, 0);
}

// Zero rows, d 1 and d 0 must all leave every marker in place.
TEST(ApuRope, NothingWrittenWithoutRowsOrDimension) {
  std::vector<uint16_t> table(16, 0xABCD);
  build_rope_table(2, table.data(), 0, 4, 1.0f);
  build_rope_table(1, table.data(), 4, 1, 1.0f);
  build_rope_table(1, table.data(), 4, 0, 1.0f);
  EXPECT_EQ(table, std::vector<uint16_t>(16, 0xABCD));
}

TEST(ApuRope, GathersCopyCosThenSinBlocks) {
  const int d = 6;
  const size_t rows = 10;
  std::vector<uint16_t> table(rows * 2 * d);
  // Each table element holds its own index, so a copied value reveals the position it came from.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(i);
  for (size_t start : {size_t{0}, size_t{3}}) {
    for (size_t count : {size_t{1}, size_t{4}, rows - start}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " count " << count);
      std::vector<uint16_t> out(count * 2 * d + 3, 0xEEEE), cos_out(count * d + 3, 0xEEEE),
          sin_out(count * d + 3, 0xEEEE);
      // `gather_rope_rows` writes the cos blocks of all count rows first and then all the sin
      // blocks; the split variant writes the two groups to separate buffers.
      gather_rope_rows(1, d, table.data(), out.data(), start, count);
      gather_rope_rows_split(2, d, table.data(), cos_out.data(), sin_out.data(), start, count);
      for (size_t i = 0; i < count; ++i) {
        for (int e = 0; e < d; ++e) {
          // Row start+i has its cos block at (start+i)*2d and its sin block d elements later.
          const uint16_t c = static_cast<uint16_t>((start + i) * 2 * d + e);
          const uint16_t s = static_cast<uint16_t>(c + d);
          EXPECT_EQ(out[i * d + e], c);
          EXPECT_EQ(out[count * d + i * d + e], s);
          EXPECT_EQ(cos_out[i * d + e], c);
          EXPECT_EQ(sin_out[i * d + e], s);
        }
      }
      // The element just past the written range keeps its marker.
      EXPECT_EQ(out[count * 2 * d], 0xEEEE);
      EXPECT_EQ(cos_out[count * d], 0xEEEE);
      EXPECT_EQ(sin_out[count * d], 0xEEEE);
    }
  }
}

// ---- int4 dequantisation ----

uint16_t oracle_dequant(int type, int nibble, uint16_t scale_bits, float factor) {
  // Each nibble stores value+8, so 0 means -8 and 15 means 7; the product with the block's scale
  // is rounded to fp16.
  const uint16_t w = fp16_from_float(float(nibble - 8) * fp16_to_float(scale_bits));
  if (type == 1) return w;
  // For int16 the fp16 weight is multiplied by factor and rounded to fp16 again. Then NaN gives 0,
  // values beyond the int16 range saturate, and the rest round to nearest even.
  const float h = fp16_to_float(fp16_from_float(fp16_to_float(w) * factor));
  if (std::isnan(h)) return 0;
  if (h >= 32767.0f) return 0x7FFF;
  if (h <= -32768.0f) return 0x8000;
  return static_cast<uint16_t>(static_cast<int16_t>(std::nearbyint(h)));
}

struct Int4Data {
  std::vector<uint8_t> packed;
  std::vector<half> scales;
  std::vector<uint16_t> scale_bits;
};

Int4Data random_int4(int n, std::mt19937& rng) {
  Int4Data d;
  // Nibbles are packed two per byte, with 16 spare bytes after them. There is one scale per 32
  // elements, plus one more for a partial block.
  d.packed.resize(n / 2 + 16);
  for (uint8_t& b : d.packed) b = static_cast<uint8_t>(rng());
  for (int i = 0; i < n / 32 + 1; ++i) {
    uint16_t bits;
    do {
      bits = static_cast<uint16_t>(rng());
    } while ((bits & 0x7C00) == 0x7C00);  // finite scales: subnormal, tiny and huge included
    half h;
    std::memcpy(&h, &bits, sizeof(h));
    d.scales.push_back(h);
    d.scale_bits.push_back(bits);
  }
  return d;
}

std::vector<uint16_t> oracle_row(int type, const Int4Data& d, int n, float factor, uint16_t fill) {
  std::vector<uint16_t> out(n + 8, fill);
  // Only whole 32-element blocks are produced, and a tail of n % 32 keeps the fill value. For
  // example, n 33 writes indices 0..31 and leaves index 32 as fill.
  for (int i = 0; i < n / 32 * 32; ++i) {
    // Even indices take the low nibble and odd indices the high nibble.
    const uint8_t byte = d.packed[i / 2];
    out[i] = oracle_dequant(type, (i & 1) ? byte >> 4 : byte & 0xF, d.scale_bits[i / 32], factor);
  }
  return out;
}

TEST(ApuInt4, MatchesReferenceAndKernelsAgree) {
  // The factor `dequant_int4_rows` applies without being passed one, pinned to 84307.62.
  const float fixed = bits_float(kInt4RowsFactorBits);
  EXPECT_FLOAT_EQ(fixed, 84307.62f);
  std::mt19937 rng(25);
  // The half-precision SIMD kernel is checked only on CPUs that report fp16 arithmetic.
  const bool vector = cpu_has_fp16_arith();
  for (int type : {1, 2}) {
    for (int n : {31, 32, 33, 64, 96, 4096}) {
      for (float factor : {1.0f, 0.37f, 3000.0f}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " n " << n << " factor " << factor);
        const Int4Data d = random_int4(n, rng);
        const std::vector<uint16_t> want = oracle_row(type, d, n, factor, 0xDEAD);
        std::vector<uint16_t> got(n + 8, 0xDEAD);
        dequant_int4_embedding_row(type, d.packed.data(), d.scales.data(), got.data(), n, factor);
        EXPECT_EQ(got, want);

        std::vector<uint16_t> scalar(n + 8, 0xDEAD);
        // The block kernels take the block count n/32 and must match the row function element for
        // element, fill included.
        dequant_int4_blocks_scalar(type, d.packed.data(), d.scales.data(), scalar.data(), n / 32, factor);
        EXPECT_EQ(scalar, want);
        if (vector) {
          std::vector<uint16_t> simd(n + 8, 0xDEAD);
          dequant_int4_blocks_asimdhp(type, d.packed.data(), d.scales.data(), simd.data(), n / 32, factor);
          EXPECT_EQ(simd, want);
        }
      }
      const Int4Data d = random_int4(n, rng);
      std::vector<uint16_t> rows(n + 8, 0xDEAD);
      dequant_int4_rows(type, d.packed.data(), d.scales.data(), rows.data(), n);
      EXPECT_EQ(rows, oracle_row(type, d, n, fixed, 0xDEAD));
    }
  }
}

TEST(ApuInt4, SaturatesInsteadOfWrapping) {
  struct Case {
    uint16_t scale_bits;
    float factor;
    int nibble;
    uint16_t want_fp16, want_int16;
  };
  // All 32 nibbles are the same and there is one scale. fp16 overflow turns into ±inf, while the
  // int16 path clamps to 0x7FFF or 0x8000 instead of wrapping.
  const Case cases[] = {
      {0x7BFF, 1.0f, 0, 0xFC00, 0x8000},       // 65504 * -8 overflows fp16 to -inf
      {0x7BFF, 1.0f, 15, 0x7C00, 0x7FFF},      // 65504 * 7 to +inf
      {0x3C00, 84307.62f, 15, 0x4700, 0x7FFF}, // 7 * factor beyond fp16 range
      {0x3C00, 84307.62f, 0, 0xC800, 0x8000},  // -8 * factor
      {0x3C00, 4096.0f, 15, 0x4700, 0x7000},   // 7 * 4096 = 28672 fits
      {0x3C00, 5000.0f, 12, 0x4400, 0x4E20},   // 4 * 5000 = 20000 fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << std::hex << c.scale_bits << " nibble " << std::dec << c.nibble);
    std::vector<uint8_t> packed(16, static_cast<uint8_t>(c.nibble | c.nibble << 4));
    half scale;
    std::memcpy(&scale, &c.scale_bits, sizeof(scale));
    std::vector<uint16_t> fp16(32), i16(32);
    // Type 1 ignores the factor, so want_fp16 is just (nibble-8) times the scale. That is why
    // 84307.62 still gives 7 and -8 there.
    dequant_int4_embedding_row(1, packed.data(), &scale, fp16.data(), 32, c.factor);
    dequant_int4_embedding_row(2, packed.data(), &scale, i16.data(), 32, c.factor);
    EXPECT_EQ(fp16, std::vector<uint16_t>(32, c.want_fp16));
    EXPECT_EQ(i16, std::vector<uint16_t>(32, c.want_int16));
  }
}

}  // namespace
}  // namespace qel
