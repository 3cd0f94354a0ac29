// Regroupings of the batched matmul's multi-row paths, for any element type (plain copies).
#pragma once

#include <cstddef>
#include <cstring>

namespace nolkllm {

// [d0, d1, d2] -> [d1, d0, d2]: rows of d2 elements change places (queries and keys to head panels,
// head panels of outputs back to rows).
template <class T>
void swapLeadingAxes(const T* src, T* dst, int d0, int d1, int d2) {
  const size_t row = static_cast<size_t>(d2) * sizeof(T);
  for (int i = 0; i < d0; ++i) {
    for (int j = 0; j < d1; ++j) {
      std::memcpy(dst + (static_cast<size_t>(j) * d0 + i) * d2, src + (static_cast<size_t>(i) * d1 + j) * d2, row);
    }
  }
}

// [rows, cols] -> [cols, rows]: dst[c * rows + r] = src[r * cols + c], in 8 x 8 tiles for locality.
template <class T>
void transposeRows(const T* src, T* dst, int rows, int cols) {
  constexpr int kTile = 8;
  for (int r0 = 0; r0 < rows; r0 += kTile) {
    for (int c0 = 0; c0 < cols; c0 += kTile) {
      const int r1 = r0 + kTile < rows ? r0 + kTile : rows, c1 = c0 + kTile < cols ? c0 + kTile : cols;
      for (int r = r0; r < r1; ++r) {
        for (int c = c0; c < c1; ++c) dst[static_cast<size_t>(c) * rows + r] = src[static_cast<size_t>(r) * cols + c];
      }
    }
  }
}

}  // namespace nolkllm
