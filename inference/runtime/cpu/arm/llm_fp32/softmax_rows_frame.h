// The row loop of the softmax kernels of both float leaves, which differ only in how they normalise one
// row. Unnamed namespace as in int8_block_sums_neon.h: each unit compiles its own copy for its own
// instruction set.
#pragma once

#include <cstdint>

namespace nolkllm {
namespace {

// Every row of `length` values through row(x, y, length, table), parallel over rows.
template <class T, class Row>
void softmaxRowsFrame(const T* x, T* y, int64_t rows, int length, const void* exp_table, int threads, Row row) {
  const auto* table = static_cast<const unsigned char*>(exp_table);
  const int nthreads = threads > 0 ? threads : 1;
#pragma omp parallel for num_threads(nthreads) schedule(static)
  for (uint64_t r = 0; r < static_cast<uint64_t>(rows); ++r) {
    row(x + r * length, y + r * length, length, table);
  }
}

}  // namespace
}  // namespace nolkllm
