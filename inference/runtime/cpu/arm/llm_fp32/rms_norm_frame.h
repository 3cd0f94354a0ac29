// The two passes of both float leaves' RMS normalisation, which differ only in how they sum a row's squares
// and scale its values. Unnamed namespace as in int8_block_sums_neon.h: each unit compiles its own copy for
// its own instruction set.
#pragma once

#include <cmath>
#include <memory>
#include <new>

#include "base/log/nolk_log.h"

namespace nolkllm {
namespace {

// The d0*d1 rows of d2 values of x: first every row's meanSquare(row, d2), then
// normRow(row, dst, sqrt(mean square + epsilon), d2) into out; both passes parallel over rows. -2 when the
// mean squares cannot be allocated, logged as the leaf's (file, func).
template <class T, class MeanSquare, class NormRow>
int rmsNormFrame(const char* file, const char* func, const T* x, T* out, float epsilon, int d0, int d1, int d2,
                 int num_threads, MeanSquare meanSquare, NormRow normRow) {
  const long rows = static_cast<long>(d0) * d1;
  if (rows <= 0 || d2 <= 0) return 0;
  std::unique_ptr<float[]> ms(new (std::nothrow) float[rows]);
  if (!ms) {
    logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "cannot allocate the mean squares of %ld rows.", file, func, rows);
    return -2;
  }
  const int threads = num_threads > 0 ? num_threads : 1;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long r = 0; r < rows; ++r) ms[r] = meanSquare(x + r * d2, d2);
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long r = 0; r < rows; ++r) normRow(x + r * d2, out + r * d2, std::sqrt(ms[r] + epsilon), d2);
  return 0;
}

}  // namespace
}  // namespace nolkllm
