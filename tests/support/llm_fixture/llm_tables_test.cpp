// The fixture's computed tables, against values worked out independently for a few arguments.
#include "tests/support/llm_fixture/llm_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace nolktest {
namespace {

// Reads table entries at offset 0 of the block, four bytes per fp16 pattern.
float f16ToF32(uint16_t h) {
  float v;
  std::memcpy(&v, llmTableBlock().data() + 4 * h, 4);
  return v;
}

// fp16 tables hold two bytes per entry, so entry h starts at table_offset + 2h.
uint16_t half(size_t table_offset, uint16_t h) {
  uint16_t v;
  std::memcpy(&v, llmTableBlock().data() + table_offset + 2 * h, 2);
  return v;
}

// These are literal offsets, not the format header's constants, so if a header change moves a
// table, these reads disagree with the block.
constexpr size_t kGelu = 0x40000, kSilu = 0x60000, kExp = 0x80000;

TEST(LLMTables, BlockHoldsTheFullSection) { EXPECT_EQ(llmTableBlock().size(), 0xA0000u); }

TEST(LLMTables, HalfToFloatTable) {
  struct Case { uint16_t h; float f; } cases[] = {
      {0x0000, 0.0f}, {0x3C00, 1.0f}, {0xC000, -2.0f}, {0x7BFF, 65504.0f},
      {0x0001, 5.9604645e-8f}, {0x0400, 6.1035156e-5f}, {0x7C00, INFINITY}, {0xFC00, -INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    EXPECT_EQ(f16ToF32(c.h), c.f);
  }
  // -0 compares equal to +0, so the sign is checked with signbit.
  EXPECT_TRUE(std::signbit(f16ToF32(0x8000)));
  // NaN never compares equal, even to itself, so isnan is used.
  EXPECT_TRUE(std::isnan(f16ToF32(0x7E00)));
}

TEST(LLMTables, ActivationAndExpTables) {
  // Expected halves computed from the functions in double and rounded once to fp16.
  struct Case { const char* what; size_t table; uint16_t arg, result; } cases[] = {
      {"exp(0)", kExp, 0x0000, 0x3C00},   {"exp(1)", kExp, 0x3C00, 0x4170},
      {"exp(-1)", kExp, 0xBC00, 0x35E3},  {"exp(11)", kExp, 0x4980, 0x7B4F},
      {"exp(12) overflows", kExp, 0x4A00, 0x7C00}, {"exp(-inf)", kExp, 0xFC00, 0x0000},
      {"exp(inf)", kExp, 0x7C00, 0x7C00},
      {"gelu(0)", kGelu, 0x0000, 0x0000}, {"gelu(1)", kGelu, 0x3C00, 0x3ABB},
      {"gelu(-3)", kGelu, 0xC200, 0x9C26}, {"gelu(-inf)", kGelu, 0xFC00, 0x8000},
      {"gelu(inf)", kGelu, 0x7C00, 0x7C00},
      {"silu(1)", kSilu, 0x3C00, 0x39D9}, {"silu(-2)", kSilu, 0xC000, 0xB3A1},
      {"silu(-inf)", kSilu, 0xFC00, 0x8000}, {"silu(inf)", kSilu, 0x7C00, 0x7C00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(half(c.table, c.arg), c.result);
  }
  for (size_t table : {kGelu, kSilu, kExp}) {
    uint16_t nan = half(table, 0x7E00);
    // The NaN payload is not fixed; any NaN half has all exponent bits set and a non-zero
    // mantissa.
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);
  }
}

TEST(LLMTables, FloatToHalfRoundsToNearestEven) {
  EXPECT_EQ(floatToHalf(1.0f), 0x3C00);
  // Near 1 the halves are 1/1024 apart, so 1 + 1/2048 lies exactly between 0x3C00 and 0x3C01 and
  // goes to the even mantissa 0x3C00.
  EXPECT_EQ(floatToHalf(1.0f + 1.0f / 2048), 0x3C00);        // halfway, even stays
  EXPECT_EQ(floatToHalf(1.0f + 3.0f / 2048), 0x3C02);        // halfway, rounds up to even
  // 65520 lies halfway between 65504 (odd mantissa 0x3FF) and 65536, which is past the range;
  // ties-to-even picks the latter, which is infinity.
  EXPECT_EQ(floatToHalf(65520.0f), 0x7C00);                  // past the largest half
  EXPECT_EQ(halfToFloat(floatToHalf(-0.25f)), -0.25f);
}

}  // namespace
}  // namespace nolktest
