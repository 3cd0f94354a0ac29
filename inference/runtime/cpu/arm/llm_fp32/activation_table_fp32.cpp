/*
 * Applies a 65,536-entry fp16 activation table to fp32 outputs. Each value is rounded to fp16 and
 * replaced by the widened table entry at that bit pattern, in parallel over rows.
 */
#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

#include <algorithm>
#include <cstring>

namespace nolkllm {

void activationTableFp32(float* y, int T, int N, const __fp16* table, int threads) {
  const int n = std::max(1, std::min(T, threads));
#pragma omp parallel for num_threads(n) schedule(static)
  for (int t = 0; t < T; ++t) {
    float* row = y + static_cast<long>(t) * N;
    for (int j = 0; j < N; ++j) {
      // Values beyond the fp16 range become infinities here and select the table entries for those
      // patterns.
      const __fp16 h = static_cast<__fp16>(row[j]);
      uint16_t bits;
      std::memcpy(&bits, &h, sizeof bits);
      row[j] = static_cast<float>(table[bits]);
    }
  }
}

}  // namespace nolkllm
