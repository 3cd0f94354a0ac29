// What the recurrent fp32 leaves share: the sigmoid form, the split of a parallel step among the
// threads, and the LSTM gate nonlinearities and cell update over groups of 4 lanes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace nolkllm {

// 1 / (1 + expf(-v)), the sum and quotient in double: the sigmoid every recurrent leaf uses.
float recurrentSigmoid(float v);

// Runs fn(first, last) over `items` work items split into consecutive ranges, one per thread: n =
// min(items, *threads) threads, stored back into *threads (later steps and forwards start from it),
// ceil(items / n) items each; a thread whose range is empty does nothing.
template <class Fn>
void forEachItemRange(int64_t items, int* threads, const Fn& fn) {
  const int n = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(items, *threads)));
  *threads = n;
  const int64_t per_thread = (items + n - 1) / n;
#pragma omp parallel for num_threads(n) schedule(static)
  for (int j = 0; j < n; ++j) {
    const int64_t first = j * per_thread;
    const int64_t last = std::min(first + per_thread, items);
    if (first < last) fn(first, last);
  }
}

// The four gate vectors of one LSTM step, `hidden` lanes each (a multiple of 4).
struct LstmGates {
  float* input;
  float* forget;
  float* cell;
  const float* output;
};

// In place, in parallel over groups of 4 lanes: i <- sigmoid(i), f <- sigmoid(f + forget_bias),
// g <- tanhf(g); sigmoid(o) goes into h (the previous hidden state is no longer needed).
void lstmGateNonlinearities(const LstmGates& gates, float forget_bias, float* h, int64_t hidden, int threads);

// c = f*c + i*g (two products, then their sum), then h = tanhf(c) * h where h holds sigmoid(o); in
// parallel over groups of 4 lanes.
void lstmCellUpdate(const LstmGates& gates, float* c, float* h, int64_t hidden, int threads);

}  // namespace nolkllm
