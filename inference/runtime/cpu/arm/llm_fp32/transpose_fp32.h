// Layout transposes shared by the LLM kernels and the transpose operator (single precision).
#pragma once

#include <vector>

namespace nolkllm {

// dst[c * rows + r] = src[r * cols + c]: the rows x cols matrix (row stride cols) into cols x rows (row
// stride rows). cols2 and rows2 bound the edges outside the 8 x 8 tiles; callers pass cols and rows.
void transposeMatrix(const float* src, float* dst, int rows, int cols, int cols2, int rows2);

// Source [d0, d1, d2] = dims; perm {1, 0, 2} gives [d1, d0, d2], {2, 1, 0} gives [d2, d1, d0] and
// {0, 2, 1} gives [d0, d2, d1]. Any other perm writes nothing.
void transposeDataFormat3d(const float* src, float* dst, const std::vector<int>& dims, const std::vector<int>& perm);

}  // namespace nolkllm
