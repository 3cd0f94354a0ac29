/*
 * Replaces each fp16 value of a T x N output in place with table[its 16-bit pattern], so the table
 * needs one entry for every pattern; rows are shared among threads.
 */
#include <algorithm>
#include <cstring>

#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"

namespace nolkllm {

void activationTableFp16(__fp16* y, int T, int N, const __fp16* table, int threads) {
  // At most one thread per row and never fewer than one: T = 1 with 8 threads runs on one thread.
  const int n = std::max(1, std::min(T, threads));
#pragma omp parallel for num_threads(n) schedule(static)
  for (int t = 0; t < T; ++t) {
    __fp16* row = y + static_cast<long>(t) * N;
    for (int j = 0; j < N; ++j) {
      uint16_t bits;
      std::memcpy(&bits, &row[j], sizeof bits);
      row[j] = table[bits];
    }
  }
}

}  // namespace nolkllm
