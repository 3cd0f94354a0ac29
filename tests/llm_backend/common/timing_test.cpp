/*
 * Checks three things against fixed numbers: the record helpers that add durations into
 * llm_timings, the report that print_timing_report writes to a given stream or to standard output,
 * and the rates derived from the same fields. Durations and the total are differences of 32-bit
 * microsecond counts, so several cases start just before the counter wraps and end after it.
 */
#include "llm_backend/common/timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

// open_memstream writes into a growing malloc'd buffer. Buffer and size are valid only after
// fclose, so the string is built afterwards and the buffer is released with free.
std::string report(const qel::llm_timings& t, uint32_t now_us) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  EXPECT_EQ(qel::print_timing_report(t, now_us, out), 0);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Total is now minus start: 4500000 - 1000000 = 3500000 us, shown as 3500.00 ms. Sample per run is
// 12800 / 16 = 800 us, or 0.80 ms. Prompt eval per token is 250000 / 32 = 7812.5 us, printed as
// 7.81 ms. Eval per run is 900000 / 15 = 60000 us, or 60.00 ms.
TEST(TimingReport, MatchesTheGoldenText) {
  qel::llm_timings t;
  t.load_us = 1234567;
  t.start_us = 1000000;
  t.tokenize_us = 2500;
  t.prompt_sample_us = 800;
  t.sample_us = 12800;
  t.sample_runs = 16;
  t.prompt_eval_us = 250000;
  t.prompt_tokens = 32;
  t.eval_us = 900000;
  t.eval_runs = 15;
  EXPECT_EQ(report(t, 4500000),
            "\n"
            "        load time =  1234.57 ms\n"
            "    tokenize time =     2.50 ms /   1 runs\n"
            "prompt sample time =     0.80 ms /   1 runs\n"
            "      sample time =    12.80 ms /    16 runs   (    0.80 ms per run)\n"
            " prompt eval time =   250.00 ms /    32 tokens (    7.81 ms per token)\n"
            "        eval time =   900.00 ms /    15 runs   (   60.00 ms per run)\n"
            "       total time =  3500.00 ms\n");
}

// The start lies 256 us before the wrap, so a reading of 1744 gives 256 + 1744 = 2000 us, shown as
// 2.00 ms. Zero sample runs, zero prompt tokens and -2 eval runs all print as 1, so each per-run
// figure equals its total.
TEST(TimingReport, CountsBelowOneShowAsOneAndTotalSurvivesAClockWrap) {
  qel::llm_timings t;
  t.start_us = 0xFFFFFF00u;  // 256 us before the 32-bit count wraps
  t.sample_us = 3000;
  t.eval_us = 4000;
  t.eval_runs = -2;
  EXPECT_EQ(report(t, 1744),
            "\n"
            "        load time =     0.00 ms\n"
            "    tokenize time =     0.00 ms /   1 runs\n"
            "prompt sample time =     0.00 ms /   1 runs\n"
            "      sample time =     3.00 ms /     1 runs   (    3.00 ms per run)\n"
            " prompt eval time =     0.00 ms /     1 tokens (    0.00 ms per token)\n"
            "        eval time =     4.00 ms /     1 runs   (    4.00 ms per run)\n"
            "       total time =     2.00 ms\n");
}

TEST(TimingReport, GoesToStandardOutput) {
  qel::llm_timings t;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel::print_timing_report(t), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\n        load time =     0.00 ms\n", 0), 0u) << out;
  EXPECT_NE(out.find("       total time = "), std::string::npos);
}

// record_load keeps the start and stores end minus start modulo 2^32: 0x10 - 0xFFFFFFF0 = 32.
// Tokenize times add up: 50 + 10 = 60. In record_eval, a count of 12 fills the prompt fields, a
// count of 1 adds to the eval fields (40 + 20 = 60 over two runs), and a count of 0 adds to
// neither.
TEST(TimingRecord, DurationsLandInTheirFields) {
  qel::llm_timings t;
  qel::record_load(t, 0xFFFFFFF0u, 0x10u);  // across the wrap: 32 us
  EXPECT_EQ(t.start_us, 0xFFFFFFF0);
  EXPECT_EQ(t.load_us, 32);
  qel::record_tokenize(t, 100, 150);
  qel::record_tokenize(t, 200, 210);
  EXPECT_EQ(t.tokenize_us, 60);
  qel::record_sample(t, 0, 70);  // the first sampling call is also the prompt's
  qel::record_sample(t, 0, 30);
  EXPECT_EQ(t.prompt_sample_us, 70);
  EXPECT_EQ(t.sample_us, 100);
  EXPECT_EQ(t.sample_runs, 2);
  qel::record_eval(t, 12, 0, 500);
  qel::record_eval(t, 1, 0, 40);
  qel::record_eval(t, 1, 0xFFFFFFFFu, 19);  // across the wrap: 20 us
  qel::record_eval(t, 0, 0, 1000);
  EXPECT_EQ(t.prompt_eval_us, 500);
  EXPECT_EQ(t.prompt_tokens, 12);
  EXPECT_EQ(t.eval_us, 60);
  EXPECT_EQ(t.eval_runs, 2);

  // Only the per-run sums and counts are cleared; the load time and start stay.
  qel::reset_timings(t);
  EXPECT_EQ(t.load_us, 32);
  EXPECT_EQ(t.start_us, 0xFFFFFFF0);
  EXPECT_EQ(t.tokenize_us + t.sample_us + t.prompt_sample_us + t.eval_us + t.prompt_eval_us, 0);
  EXPECT_EQ(t.sample_runs + t.eval_runs + t.prompt_tokens, 0);
}

// The prompt rate divides tokens by the time to the first token, not by prompt eval alone.
// Tokenize, prompt sample and prompt eval add up to 250000 us, and 50 tokens / 0.25 s = 200.
// Generation gives 20 runs / 0.5 s = 40.
TEST(TimingRates, FromTheTimeToTheFirstToken) {
  qel::llm_timings t;
  t.tokenize_us = 10000;
  t.prompt_sample_us = 5000;
  t.prompt_eval_us = 235000;
  t.prompt_tokens = 50;
  t.eval_us = 500000;
  t.eval_runs = 20;
  EXPECT_DOUBLE_EQ(qel::prompt_tokens_per_second(t), 200.0);
  EXPECT_DOUBLE_EQ(qel::generated_tokens_per_second(t), 40.0);
  EXPECT_DOUBLE_EQ(qel::first_token_time_ms(t), 250.0);

  qel::llm_timings empty;
  // With no time recorded, one counted token over zero seconds gives infinity rather than an
  // error.
  EXPECT_EQ(qel::generated_tokens_per_second(empty), std::numeric_limits<double>::infinity());
  EXPECT_EQ(qel::prompt_tokens_per_second(empty), std::numeric_limits<double>::infinity());
  EXPECT_EQ(qel::first_token_time_ms(empty), 0.0);
  empty.eval_us = 250000;  // no runs count as one
  // 1 run / 0.25 s = 4 tokens per second.
  EXPECT_DOUBLE_EQ(qel::generated_tokens_per_second(empty), 4.0);
}

}  // namespace
