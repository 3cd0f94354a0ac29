/*
 * Measures copy bandwidth by timing repeated parallel memcpy passes over one buffer split into
 * per-thread slices, and keeps the fastest pass.
 */
#include "bench/llm_kernels/memory_bandwidth.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace nolkbench {

double memcpyBytesPerSecond(int threads, size_t bytes, int repetitions) {
  std::vector<char> src(bytes, 1), dst(bytes, 0);  // written once, so every page is mapped before timing
  // Rounded up so the slices cover every byte: 10 bytes on 4 threads gives slices of 3, and thread
  // 3 copies only bytes 9 to 10; with more threads than bytes the trailing slices clamp to empty.
  const size_t slice = (bytes + threads - 1) / threads;
  double best = 0.0;
  for (int r = 0; r < repetitions; ++r) {
    const auto start = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int t = 0; t < threads; ++t) {
      const size_t begin = std::min(bytes, t * slice), end = std::min(bytes, begin + slice);
      std::memcpy(dst.data() + begin, src.data() + begin, end - begin);
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The factor 2 counts the bytes read plus the bytes written; only the fastest pass is kept.
    best = std::max(best, 2.0 * static_cast<double>(bytes) / seconds);
  }
  return best;
}

}  // namespace nolkbench
