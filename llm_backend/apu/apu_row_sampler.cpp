#include "llm_backend/apu/apu_row_sampler.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <random>

#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/common/sampler.h"
#include "llm_backend/common/timing.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace qel {

// What the row tasks share with the caller. The caller may stop waiting when the pool stops while a
// task still runs, so the tasks own their inputs and outputs through this block. (Not in an unnamed
// namespace: the exported sampler's task lambda holds it.)
template <typename T>
struct RowSampleJob {
  std::vector<T> logits;
  std::vector<int> history;
  std::vector<std::atomic<int>> result;
  std::vector<std::mt19937> generators;  // one per row when there are several rows
  std::mt19937* shared_generator = nullptr;
  std::atomic<int> done{0};
  int stride = 0, width = 0, window = 0, top_k = 0;
  double top_p = 0, temp = 0, penalty = 0;
  // The first row's failure, handed to the caller: a row that raised still counts as done, so the
  // caller's wait ends.
  std::mutex error_mutex;
  std::exception_ptr error;

  void run(int row) {
    try {
      std::mt19937& gen = generators.empty() ? *shared_generator : generators[row];
      result[row].store(llm_sample_top_k_top_p_internal_v2<T>(width, logits.data() + static_cast<size_t>(row) * stride,
                                                              history, window, top_k, top_p, temp, penalty, gen),
                        std::memory_order_release);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
    }
    done.fetch_add(1, std::memory_order_acq_rel);
  }

  void rethrow_error() {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (error) std::rethrow_exception(error);
  }
};

template <typename T>
std::vector<int> llm_sample_top_k_top_p_v3(apu_llm_context_3b* ctx, T* logits, int row_stride, int rows,
                                           std::vector<int>& history, int repeat_window, int top_k, double top_p,
                                           double temp, double repeat_penalty) {
  const uint32_t start = timing_clock_us();
  rows = std::max(rows, 0);
  auto job = std::make_shared<RowSampleJob<T>>();
  job->result = std::vector<std::atomic<int>>(static_cast<size_t>(rows));
  if (rows > 0) {
    job->logits.assign(logits, logits + static_cast<size_t>(rows) * row_stride);
    job->history = history;
    job->stride = row_stride;
    job->width = ctx->tokenizer != nullptr ? sample_row_width(row_stride, vocab_size(ctx->tokenizer)) : row_stride;
    job->window = std::clamp(repeat_window, 0, static_cast<int>(history.size()));
    job->top_k = top_k;
    job->top_p = top_p;
    job->temp = temp;
    job->penalty = repeat_penalty;
    if (rows == 1) {
      job->shared_generator = &ctx->rng;
    } else {
      for (int i = 0; i < rows; ++i) job->generators.emplace_back(ctx->rng());
    }
  }
  const bool stopped = ctx->pool.stopped();
  if (!stopped && ctx->pool.size() == 0) {
    // Queued rows would wait forever for a pool without workers: the caller samples them itself.
    for (int i = 0; i < rows; ++i) job->run(i);
  } else if (!stopped) {
    for (int i = 0; i < rows; ++i) ctx->pool.Enqueue([job](int row) { job->run(row); }, i);
  }
  while (!stopped && job->done.load(std::memory_order_acquire) < rows && !ctx->pool.stopped()) {
  }
  job->rethrow_error();
  const uint32_t elapsed = timing_clock_us() - start;
  ctx->t_sample_us += elapsed;
  ctx->n_sample += rows;
  if (ctx->n_sample <= 1) ctx->t_prompt_sample_us = elapsed;
  std::vector<int> result(static_cast<size_t>(rows), 0);
  for (int i = 0; i < rows; ++i) result[i] = job->result[i].load(std::memory_order_acquire);
  return result;
}

template std::vector<int> llm_sample_top_k_top_p_v3<half>(apu_llm_context_3b*, half*, int, int, std::vector<int>&,
                                                          int, int, double, double, double);

}  // namespace qel
