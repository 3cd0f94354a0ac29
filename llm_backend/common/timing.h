// Timing statistics of a backend context and the report print_timing writes to standard output. Times are
// microseconds read from the real-time clock as 32-bit counts, so every duration is taken modulo 2^32 and
// stays right across a wrap of the count.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qel {

struct llm_timings {
  int64_t load_us = 0;           // model loading, end minus start
  int64_t start_us = 0;          // start of model loading; the report's total time runs from here
  int64_t sample_us = 0;         // every sampling call
  int64_t prompt_sample_us = 0;  // the first sampling call
  int64_t eval_us = 0;           // evaluations of exactly one token
  int64_t prompt_eval_us = 0;    // evaluations of more than one token
  int32_t sample_runs = 0;
  int32_t eval_runs = 0;
  int32_t prompt_tokens = 0;     // tokens of the evaluations of more than one token
  int64_t tokenize_us = 0;       // every tokenizing step
};

// The real-time clock as seconds * 1000000 + nanoseconds / 1000, in 32-bit unsigned arithmetic.
uint32_t timing_clock_us();

void record_load(llm_timings& t, uint32_t start_us, uint32_t end_us);
void record_tokenize(llm_timings& t, uint32_t start_us, uint32_t end_us);
void record_sample(llm_timings& t, uint32_t start_us, uint32_t end_us);
// Counts as a prompt evaluation when n_tokens > 1 and as a decode step when it is 1.
void record_eval(llm_timings& t, int n_tokens, uint32_t start_us, uint32_t end_us);
// Zeroes everything but the load and start times, as the backends' resets do.
void reset_timings(llm_timings& t);

// The report lines from the load time to the eval time (without the total line).
void write_timing_lines(std::FILE* out, const llm_timings& t);
// Writes the whole report to standard output, the total time ending now; returns 0.
int print_timing_report(const llm_timings& t);
int print_timing_report(const llm_timings& t, uint32_t now_us, std::FILE* out);

// Prompt tokens per second over tokenize, prompt sample and prompt eval time (at least one token).
double prompt_tokens_per_second(const llm_timings& t);
// Generated tokens per second (at least one run); +inf when no eval time was recorded.
double generated_tokens_per_second(const llm_timings& t);
// Milliseconds from tokenizing to the first generated token.
double first_token_time_ms(const llm_timings& t);

}  // namespace qel
