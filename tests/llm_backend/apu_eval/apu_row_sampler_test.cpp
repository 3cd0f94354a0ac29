// Row sampling on the context's worker pool: one token per row at its row index, private generators
// seeded in row order, the timing fields, a stopped pool, a pool without workers and a repeat window
// past the history.
#include <gtest/gtest.h>

#include <random>

#include "llm_backend/apu/apu_row_sampler.h"
#include "llm_backend/common/sampler.h"
#include "tests/llm_backend/apu_eval/eval_fixture.h"

namespace {

using apuevaltest::EvalModel;
using apuevaltest::EvalTest;

constexpr int kVocab = 64;

struct Context {
  std::unique_ptr<qel::apu_llm_context_3b> ctx;
  explicit Context(int seed = 11, int workers = 3) {
    static const EvalModel m = apuevaltest::write_model("sampler", apuevaltest::small_config(1, 1));
    ctx = apuevaltest::new_context(m, seed, workers);
  }
  ~Context() { apuevaltest::free_context(&ctx); }
};

// Rows of smooth logits (so a draw really chooses) that differ per row.
std::vector<qel::half> rows_of(int rows) {
  std::vector<qel::half> out;
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < kVocab; ++k) out.push_back(static_cast<qel::half>(((k * 7 + r * 13) % 17) * 0.125f));
  return out;
}

// What row r must give: the single-row sampler on that row with the generator it is owed.
int expected_row(std::vector<qel::half> logits, int r, std::vector<int> history, int window, std::mt19937 gen) {
  return qel::llm_sample_top_k_top_p_internal_v2<qel::half>(kVocab, logits.data() + r * kVocab, history, window, 40,
                                                            0.95, 0.8, 1.1, gen);
}

TEST_F(EvalTest, RowsAreSampledWithGeneratorsInRowOrder) {
  const std::vector<int> history = {3, 4, 5, 6};
  // A pool without workers leaves the rows to the calling thread.
  for (int rows : {1, 3, 5}) {
    for (int repeat = 0; repeat < 4; ++repeat) {
      const int workers = repeat % 2 == 0 ? 3 : -1;
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(workers) + " workers");
      Context c(20 + repeat, workers);
      std::vector<qel::half> logits = rows_of(rows);
      std::mt19937 before = c.ctx->rng;
      std::vector<int> h = history;
      const std::vector<int> got = qel::llm_sample_top_k_top_p_v3<qel::half>(c.ctx.get(), logits.data(), kVocab,
                                                                             rows, h, 3, 40, 0.95, 0.8, 1.1);
      std::vector<int> expected;
      std::mt19937 after = before;
      if (rows == 1) {
        expected.push_back(expected_row(logits, 0, history, 3, before));
        after.discard(2);  // one draw of two outputs
      } else {
        for (int r = 0; r < rows; ++r) expected.push_back(expected_row(logits, r, history, 3, std::mt19937(after())));
      }
      EXPECT_EQ(got, expected);
      EXPECT_TRUE(c.ctx->rng == after);
      EXPECT_EQ(c.ctx->n_sample, rows);
      EXPECT_EQ(h, history);
    }
  }
}

TEST_F(EvalTest, SamplingTimeAndCounts) {
  Context c;
  std::vector<int> history(4, 0);
  c.ctx->t_prompt_sample_us = 123456789;
  // No rows: nothing queued, nothing counted, but the first sampling's time is still taken.
  EXPECT_TRUE(qel::llm_sample_top_k_top_p_v3<qel::half>(c.ctx.get(), nullptr, kVocab, 0, history, 0, 40, 0.95, 0.8,
                                                        1.1)
                  .empty());
  EXPECT_EQ(c.ctx->n_sample, 0);
  EXPECT_NE(c.ctx->t_prompt_sample_us, 123456789);
  std::vector<qel::half> logits = rows_of(2);
  qel::llm_sample_top_k_top_p_v3<qel::half>(c.ctx.get(), logits.data(), kVocab, 1, history, 0, 40, 0.95, 0.8, 1.1);
  EXPECT_EQ(c.ctx->n_sample, 1);
  c.ctx->t_prompt_sample_us = 123456789;
  qel::llm_sample_top_k_top_p_v3<qel::half>(c.ctx.get(), logits.data(), kVocab, 2, history, 0, 40, 0.95, 0.8, 1.1);
  EXPECT_EQ(c.ctx->n_sample, 3);
  EXPECT_EQ(c.ctx->t_prompt_sample_us, 123456789);  // only the first sampling sets it
}

TEST_F(EvalTest, AStoppedPoolReturnsZerosAtOnce) {
  Context c;
  c.ctx->pool.Stop();
  std::vector<int> history(4, 0);
  std::vector<qel::half> logits = rows_of(3);
  EXPECT_EQ(qel::llm_sample_top_k_top_p_v3<qel::half>(c.ctx.get(), logits.data(), kVocab, 3, history, 0, 40, 0.95,
                                                      0.8, 1.1),
            (std::vector<int>{0, 0, 0}));
}

TEST_F(EvalTest, RepeatWindowPastTheHistory) {
  // A penalty strong enough to move the choice away from the repeated tokens: the window of 50 over a
  // history of 3 penalises exactly those 3.
  Context c;
  std::vector<qel::half> logits(kVocab, static_cast<qel::half>(0.0f));
  logits[7] = logits[8] = logits[9] = static_cast<qel::half>(9.0f);
  logits[20] = static_cast<qel::half>(8.0f);
  std::vector<int> history = {7, 8, 9};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(qel::llm_sample_top_k_top_p_v3<qel::half>(c.ctx.get(), logits.data(), kVocab, 1, history, 50, 1, 0.95,
                                                        0.8, 4.0),
              std::vector<int>{20});
}

}  // namespace
