// The 4-row packed weight matrices of the recurrent operators: row blocks of 4 rows; in each, column
// blocks of 16 floats; in each, the block's 4 rows for every column in turn. Element (row 4b + r,
// column 4k + c) of an R x K matrix sits at b*16*ceil(K/4) + k*16 + c*4 + r; padded columns hold 0.
#pragma once

#include <cstdint>
#include <vector>

namespace nolktest {

// A row-major rows x cols matrix (rows a multiple of 4) in the packed layout.
inline std::vector<float> packLstmRows(const std::vector<float>& matrix, int rows, int cols) {
  const int col_blocks = (cols + 3) / 4;
  std::vector<float> packed(static_cast<size_t>(rows) * 4 * col_blocks, 0.0f);
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < cols; ++col)
      packed[static_cast<size_t>(row / 4) * 16 * col_blocks + (col / 4) * 16 + (col % 4) * 4 + row % 4] =
          matrix[static_cast<size_t>(row) * cols + col];
  return packed;
}

// n weights or inputs of a recurrent test, multiples of 0.04 in [-0.88, 0.88], varied by `seed`.
inline std::vector<float> recurrentValues(size_t n, int seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 45) - 22) * 0.04f;
  return v;
}

}  // namespace nolktest
