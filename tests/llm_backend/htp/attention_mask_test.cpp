// The two mask builders drawn as text ('x' masked with -value, '.' open), and the rotary tables
// against their formula.
#include "llm_backend/htp/attention_mask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "llm_backend/htp/rope_table.h"
#include "tests/support/log_capture.h"

namespace qel {
namespace {

using Builder = float* (*)(std::vector<int>, int, int, int, float);

// Rows of the mask as text; any entry other than 0.0 or -100.0 shows as '?'.
std::vector<std::string> draw(const float* m, int rows, int cols) {
  std::vector<std::string> out;
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int c = 0; c < cols; ++c) {
      float v = m[r * cols + c];
      // Entries are stored row-major, so row r, column c sits at r * cols + c. Each case passes
      // 100 as the mask value, so a masked entry must be exactly -100.0f.
      line += v == 0.0f ? '.' : v == -100.0f ? 'x' : '?';
    }
    out.push_back(line);
  }
  return out;
}

// Each case is passed to its builder as ({rows, cols}, sqlen, n_past, offset, 100).
struct MaskCase {
  const char* name;
  Builder build;
  int rows, cols, sqlen, n_past, offset;
  std::vector<std::string> expected;
};

// In the first causal case, row r of the prompt opens columns offset through offset + n_past + r.
// Row 0 opens 3 columns, row 2 opens 5, and row 3, past sqlen, is fully open. An offset of 2 masks
// the first two columns and shifts each window right by two. In the 6 by 6 left-padding case, only
// the last two rows open anything, each over the last columns, lower-triangular.
TEST(AttentionMask, Builders) {
  const MaskCase cases[] = {
      {"causal", nolk_llm_create_mask_fp, 4, 8, 3, 2, 0, {"...xxxxx", "....xxxx", ".....xxx", "........"}},
      {"causal with offset", nolk_llm_create_mask_fp, 4, 8, 3, 2, 2,
       {"xx...xxx", "xx....xx", "xx.....x", "........"}},
      {"causal without prompt", nolk_llm_create_mask_fp, 2, 4, 0, 1, 1, {"....", "...."}},
      {"causal tail beyond the row", nolk_llm_create_mask_fp, 3, 4, 3, 2, 0, {"...x", "....", "...."}},
      {"causal more prompt rows than mask rows", nolk_llm_create_mask_fp, 2, 4, 9, 0, 0, {".xxx", "..xx"}},
      {"causal offset wider than the row", nolk_llm_create_mask_fp, 1, 3, 1, 0, 5, {"xxx"}},
      {"causal negative n_past stays in its row", nolk_llm_create_mask_fp, 2, 3, 2, -9, 0, {"xxx", "xxx"}},
      {"left padding", nolk_llm_create_mask_left_padding_fp, 6, 6, 2, 7, 3,
       {"xxxxxx", "xxxxxx", "xxxxxx", "xxxxxx", "xxxx.x", "xxxx.."}},
      {"left padding, prompt fills the window", nolk_llm_create_mask_left_padding_fp, 3, 3, 3, 0, 0,
       {".xx", "..x", "..."}},
      // Shapes outside sqlen <= cols and rows <= cols write only inside the matrix.
      {"left padding, prompt longer than the window", nolk_llm_create_mask_left_padding_fp, 2, 3, 5, 0, 0,
       {".xx", "..x"}},
      {"left padding, more rows than columns", nolk_llm_create_mask_left_padding_fp, 4, 2, 1, 0, 0,
       {"xx", "x.", "x.", "x."}},
      {"empty shape", nolk_llm_create_mask_fp, 0, 5, 3, 0, 0, {}},
  };
  for (const MaskCase& c : cases) {
    // The returned array is owned by the unique_ptr, which frees it with delete[]. Even a shape
    // with zero rows must return a non-null pointer.
    std::unique_ptr<float[]> m(c.build({c.rows, c.cols}, c.sqlen, c.n_past, c.offset, 100.0f));
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(draw(m.get(), c.rows, c.cols), c.expected) << c.name;
  }
}

// A zero dimension is accepted, as the empty-shape case shows, but a negative one is refused like
// a wrong entry count. Each of the five shapes logs once per builder.
TEST(AttentionMask, RefusesShapesOtherThanTwoValues) {
  nolktest::LogCapture log;
  const std::vector<int> shapes[] = {{}, {4}, {4, 8, 1}, {-1, 8}, {4, -8}};
  for (const auto& shape : shapes) {
    EXPECT_EQ(nolk_llm_create_mask_fp(shape, 1, 0, 0, 100.0f), nullptr);
    EXPECT_EQ(nolk_llm_create_mask_left_padding_fp(shape, 1, 0, 0, 100.0f), nullptr);
  }
  EXPECT_EQ(log.count("nolk_llm_create_mask_fp: input tgt_shape is invalid"), 5) << log.dump();
  EXPECT_EQ(log.count("nolk_llm_create_mask_left_padding_fp: input tgt_shape is invalid"), 5);
}

TEST(AttentionMask, LogsItsArguments) {
  nolktest::LogCapture log;
  std::unique_ptr<float[]> m(nolk_llm_create_mask_fp({4, 8}, 3, 2, 1, 100.0f));
  EXPECT_TRUE(log.contains("nolk_llm_create_mask_fp: tgt_shape{4, 8}, sqlen(3), n_past(2), offset(1)"))
      << log.dump();
}

// Entry (p, i) is the cosine or sine of p * 10000^(-i/64). Row 0 therefore has angle 0 and is
// exactly 1 and 0. For example, cos_t[1][1] = cos(0.86596) ≈ 0.6479, and sin_t[2][0] = sin(2) ≈
// 0.9093.
TEST(RopeTable, MatchesTheFormula) {
  const RopeTable& cos_t = rope_cos_table();
  const RopeTable& sin_t = rope_sin_table();
  EXPECT_NEAR(cos_t[1][0], 0.5403f, 1e-4);
  EXPECT_NEAR(cos_t[1][1], 0.6479f, 1e-4);
  EXPECT_NEAR(sin_t[1][0], 0.8415f, 1e-4);
  EXPECT_NEAR(sin_t[2][0], 0.9093f, 1e-4);
  for (int i = 0; i < kRopeTableCols; ++i) {
    EXPECT_EQ(cos_t[0][i], 1.0f);
    EXPECT_EQ(sin_t[0][i], 0.0f);
  }
  // Rows across the table, every column: single-precision frequency and angle, then cos / sin.
  for (int p : {3, 100, 1023, 2047}) {
    for (int i = 0; i < kRopeTableCols; ++i) {
      // The frequency and angle are rounded to float to match single-precision tables. At p = 2047
      // a float step is about 1.2e-4, far above the 2e-6 tolerance, so a double-precision angle
      // would drift past it.
      float theta = static_cast<float>(1.0 / std::pow(10000.0, i / 64.0));
      float angle = static_cast<float>(p) * theta;
      EXPECT_NEAR(cos_t[p][i], std::cos(angle), 2e-6) << p << "," << i;
      EXPECT_NEAR(sin_t[p][i], std::sin(angle), 2e-6) << p << "," << i;
    }
  }
}

}  // namespace
}  // namespace qel
