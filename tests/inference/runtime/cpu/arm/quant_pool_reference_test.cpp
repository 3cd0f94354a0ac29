// The int64 average-pooling model on worked examples, so the reference the 8-bit pooling tests trust is
// itself pinned down: halves round up (also below zero), padding taps leave the divisor, a window wholly
// in the padding gives 0.
#include "reference/quant_pool_reference.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(QuantPoolReference, WorkedExamples) {
  struct Row {
    const char* what;
    std::vector<int64_t> input;
    nolkref::PoolGeometry g;
    std::vector<int64_t> expected;
  };
  const Row rows[] = {
      {"-1 and -2 round up to -1", {-1, -2}, {1, 1, 1, 2, 1, 2, 1, 1}, {-1}},
      {"1 and 2 round up to 2", {1, 2}, {1, 1, 1, 2, 1, 2, 1, 1}, {2}},
      {"-3, -3, -2 floor to -3", {-3, -3, -2}, {1, 1, 1, 3, 1, 3, 1, 1}, {-3}},
      {"four -128", {-128, -128, -128, -128}, {1, 1, 2, 2, 2, 2, 1, 1}, {-128}},
      {"two channels, 2x2 stride 2", {0, 1, 2, 3, 10, 20, 30, 40}, {1, 2, 2, 2, 2, 2, 1, 1, 2, 2}, {2, 25}},
      // 3x3 window, pads 1: the corner holds 4 taps (1 + 2 + 4 + 5 = 12), the top edge 6 (21), the centre 9.
      {"pads 1: corner, edge, centre",
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 1},
       {3, 4, 4, 5, 5, 6, 6, 7, 7}},
      {"window wholly in the padding", {9}, {1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 0, 2}, {0, 0, 9}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(nolkref::averagePool8(r.input, r.g), r.expected);
  }
}

}  // namespace
