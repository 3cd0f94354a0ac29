/*
 * Accumulates a context's timings from pairs of 32-bit microsecond stamps and reports them as text
 * or rates. Each record_ function takes a start and end from timing_clock_us and adds their
 * wrapped difference to fields of llm_timings; the report and rate functions only read them.
 */
#include "llm_backend/common/timing.h"

#include <algorithm>
#include <ctime>

namespace qel {

namespace {

// Unsigned subtraction survives one wrap: start 4294967000, end 200 gives 496.
uint32_t elapsed_us(uint32_t start_us, uint32_t end_us) { return end_us - start_us; }

// Tokenize, prompt sample and prompt eval time: the time to the first generated token.
double time_to_first_token_us(const llm_timings& t) {
  return static_cast<double>(t.tokenize_us + t.prompt_sample_us + t.prompt_eval_us);
}

}  // namespace

uint32_t timing_clock_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Both parts are cut to 32 bits before the multiply, so the stamp wraps about every 71.6 minutes
  // and only differences mean anything.
  return static_cast<uint32_t>(ts.tv_sec) * 1000000u + static_cast<uint32_t>(ts.tv_nsec / 1000);
}

void record_load(llm_timings& t, uint32_t start_us, uint32_t end_us) {
  t.start_us = start_us;
  t.load_us = elapsed_us(start_us, end_us);
}

void record_tokenize(llm_timings& t, uint32_t start_us, uint32_t end_us) {
  t.tokenize_us += elapsed_us(start_us, end_us);
}

void record_sample(llm_timings& t, uint32_t start_us, uint32_t end_us) {
  const uint32_t d = elapsed_us(start_us, end_us);
  // sample_runs 0 marks the first sample after a reset as the prompt sample.
  if (t.sample_runs == 0) t.prompt_sample_us = d;
  t.sample_us += d;
  t.sample_runs += 1;
}

void record_eval(llm_timings& t, int n_tokens, uint32_t start_us, uint32_t end_us) {
  const uint32_t d = elapsed_us(start_us, end_us);
  // An n_tokens of 0 or less is recorded nowhere.
  if (n_tokens == 1) {
    t.eval_us += d;
    t.eval_runs += 1;
  } else if (n_tokens > 1) {
    t.prompt_eval_us += d;
    t.prompt_tokens += n_tokens;
  }
}

void reset_timings(llm_timings& t) {
  // A default-built llm_timings zeroes the rest; the total time still runs from loading.
  llm_timings cleared;
  cleared.load_us = t.load_us;
  cleared.start_us = t.start_us;
  t = cleared;
}

void write_timing_lines(std::FILE* out, const llm_timings& t) {
  // Counts floor at 1 so the averages never divide by zero; with no runs they show 0 ms.
  const int runs = std::max(t.sample_runs, 1);
  const int tokens = std::max(t.prompt_tokens, 1);
  const int evals = std::max(t.eval_runs, 1);
  std::fprintf(out, "\n");
  std::fprintf(out, "        load time = %8.2f ms\n", t.load_us / 1000.0);
  std::fprintf(out, "    tokenize time = %8.2f ms /   1 runs\n", t.tokenize_us * 0.001);
  std::fprintf(out, "prompt sample time = %8.2f ms /   1 runs\n", t.prompt_sample_us * 0.001);
  std::fprintf(out, "      sample time = %8.2f ms / %5d runs   (%8.2f ms per run)\n", t.sample_us * 0.001, runs,
               t.sample_us * 0.001 / runs);
  std::fprintf(out, " prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", t.prompt_eval_us * 0.001,
               tokens, t.prompt_eval_us * 0.001 / tokens);
  std::fprintf(out, "        eval time = %8.2f ms / %5d runs   (%8.2f ms per run)\n", t.eval_us * 0.001, evals,
               t.eval_us * 0.001 / evals);
}

int print_timing_report(const llm_timings& t) { return print_timing_report(t, timing_clock_us(), stdout); }

int print_timing_report(const llm_timings& t, uint32_t now_us, std::FILE* out) {
  write_timing_lines(out, t);
  // start_us is truncated to 32 bits to match now_us, so the wrapped difference holds.
  const uint32_t total_us = elapsed_us(static_cast<uint32_t>(t.start_us), now_us);
  std::fprintf(out, "       total time = %8.2f ms\n", total_us / 1000.0);
  std::fflush(out);
  return 0;
}

double prompt_tokens_per_second(const llm_timings& t) {
  // Microseconds times 1e-6 give seconds: 50 tokens over 250000 us give 200 per second.
  return std::max(1, t.prompt_tokens) / (time_to_first_token_us(t) * 0.001 * 0.001);
}

double generated_tokens_per_second(const llm_timings& t) {
  return std::max(1, t.eval_runs) / (static_cast<double>(t.eval_us) * 1e-6);
}

double first_token_time_ms(const llm_timings& t) { return time_to_first_token_us(t) * 0.001; }

}  // namespace qel
