#include "llm_backend/common/logits_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace {

std::vector<qel::half> halves(std::initializer_list<float> values) {
  std::vector<qel::half> r;
  for (float v : values) r.push_back(static_cast<qel::half>(v));
  return r;
}

TEST(ArgmaxFrom16bitLogits, FirstLargestAndZeroForShortRows) {
  struct Case {
    std::initializer_list<float> row;
    int expected;
  };
  const Case cases[] = {
      {{}, 0}, {{7}, 0}, {{1, 3, 3}, 1}, {{-2, -1, -5}, 1}, {{0.5f, 0.25f}, 0}, {{1, 2, 3, 65504}, 3},
      // 1.0004 rounds to 1.0 in half precision, so it does not beat the first 1.0.
      {{1.0f, 1.0004f}, 0},
  };
  for (const Case& c : cases) {
    const auto row = halves(c.row);
    EXPECT_EQ(qel::argmaxFrom16bitLogits(row.data(), row.size()), c.expected);
  }
}

TEST(ArgmaxProbFrom16bitLogits, IndexAndItsSoftmaxProbability) {
  const auto equal = halves({2, 2, 2, 2});
  const qel::index_prob q = qel::argmaxProbFrom16bitLogits(equal.data(), 4);
  EXPECT_EQ(q.index, 0);
  EXPECT_FLOAT_EQ(q.prob, 0.25f);

  const auto row = halves({0, std::log(3.0f), 0});
  const qel::index_prob r = qel::argmaxProbFrom16bitLogits(row.data(), 3);
  EXPECT_EQ(r.index, 1);
  EXPECT_NEAR(r.prob, 0.6f, 1e-3f);

  const qel::index_prob empty = qel::argmaxProbFrom16bitLogits(nullptr, 0);
  EXPECT_EQ(empty.index, 0);
  EXPECT_EQ(empty.prob, std::numeric_limits<float>::infinity());
  static_assert(sizeof(qel::index_prob) == 8, "two 32-bit fields");
}

TEST(ConvertToSoftmax, UsesTheCallersMaximum) {
  std::vector<float> v = {0.0f, std::log(3.0f)};
  qel::convertToSoftmax(v.data(), v.size(), std::log(3.0f));
  EXPECT_FLOAT_EQ(v[0], 0.25f);
  EXPECT_FLOAT_EQ(v[1], 0.75f);
  // Any maximum gives the same softmax as long as exp does not overflow.
  std::vector<float> w = {1.0f, 2.0f, 3.0f};
  qel::convertToSoftmax(w.data(), w.size(), 0.0f);
  const float total = std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f);
  EXPECT_FLOAT_EQ(w[2], std::exp(3.0f) / total);
  qel::convertToSoftmax(nullptr, 0, 1.0f);
}

TEST(ArgmaxFromAdjustDistSpecDec, PicksTheLargestResidualMass) {
  struct Case {
    std::initializer_list<float> target;
    std::initializer_list<float> draft;
    unsigned long n;
    int expected;
    const char* why;
  };
  const float l2 = std::log(2.0f), l4 = std::log(4.0f);
  const Case cases[] = {
      {{0, l2, l4}, {0, l2, l4}, 3, 0, "identical rows: every residual 0"},
      // target .143 .286 .571, draft .571 .286 .143: only index 2 has mass left.
      {{0, l2, l4}, {l4, l2, 0}, 3, 2, "residual only where the target exceeds the draft"},
      // target .571 .286 .143 vs draft .845 .078 .078 over the first three: residual largest at 1. Were the
      // draft's fourth entry part of its softmax, the draft would vanish and the target's argmax 0 win.
      {{l4, l2, 0}, {l4 + 1, 0, 0, 9}, 3, 1, "a longer draft row takes part with its first n entries only"},
      // target 1/3 each vs draft .1 .45 .45: residual only at 0.
      {{0, 0, 0}, {0, std::log(4.5f), std::log(4.5f)}, 3, 0, "residual at the first entry"},
      {{5}, {1}, 1, 0, "a single entry"},
      {{}, {}, 0, 0, "no entries"},
  };
  for (const Case& c : cases) {
    const auto target = halves(c.target);
    const auto draft = halves(c.draft);
    EXPECT_EQ(qel::argmaxFromAdjustDistSpecDec(target.data(), draft.data(), draft.size(), c.n), c.expected) << c.why;
  }
}

TEST(ArgmaxFromAdjustDistSpecDec, ShortDraftRowIsNotReadPastItsEnd) {
  // Only two draft entries exist: the comparison covers two entries (target .5 .5 vs draft .2 .8).
  const auto target = halves({0, 0, 10});
  const auto draft = halves({0, std::log(4.0f)});
  EXPECT_EQ(qel::argmaxFromAdjustDistSpecDec(target.data(), draft.data(), draft.size(), 3), 0);
}

}  // namespace
