// Converters between natural NCHW data and the blocked layouts of classic nets (NC4HW4 for fp32,
// NC8HW8 for 8-bit): element (n, c, h, w) sits at ((n * ceil(C/b) + c/b) * H * W + h * W + w) * b + c % b.
// Written apart from the engine's own reorders, so tests do not check the engine against itself.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace nolktest {

// Elements of a shape in a layout of `block` channels (1 for NCHW): |N| * ceil(C/b) * b * the rest.
inline int64_t blockedCount(const std::vector<int>& dims, int block) {
  if (dims.empty()) return 1;
  int64_t count = std::llabs(static_cast<int64_t>(dims[0]));
  for (size_t i = 1; i < dims.size(); ++i) count *= i == 1 ? (dims[1] + block - 1) / block * block : dims[i];
  return count;
}

// NCHW [N, C, H, W] data into the blocked layout; spare lanes of the last block hold `pad`.
template <class T>
std::vector<T> toBlocked(const std::vector<T>& nchw, const std::vector<int>& dims, int block, T pad = T()) {
  const int n = std::abs(dims[0]), c = dims[1], h = dims[2], w = dims[3];
  const int cb = (c + block - 1) / block;
  std::vector<T> out(static_cast<size_t>(blockedCount(dims, block)), pad);
  for (int in = 0; in < n; ++in)
    for (int ic = 0; ic < c; ++ic)
      for (int p = 0; p < h * w; ++p)
        out[((static_cast<size_t>(in) * cb + ic / block) * h * w + p) * block + ic % block] =
            nchw[(static_cast<size_t>(in) * c + ic) * h * w + p];
  return out;
}

// The blocked layout back into NCHW, spare lanes dropped.
template <class T>
std::vector<T> fromBlocked(const std::vector<T>& blocked, const std::vector<int>& dims, int block) {
  const int n = std::abs(dims[0]), c = dims[1], h = dims[2], w = dims[3];
  const int cb = (c + block - 1) / block;
  std::vector<T> out(static_cast<size_t>(n) * c * h * w);
  for (int in = 0; in < n; ++in)
    for (int ic = 0; ic < c; ++ic)
      for (int p = 0; p < h * w; ++p)
        out[(static_cast<size_t>(in) * c + ic) * h * w + p] =
            blocked[((static_cast<size_t>(in) * cb + ic / block) * h * w + p) * block + ic % block];
  return out;
}

}  // namespace nolktest
