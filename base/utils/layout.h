// Element offsets of the tensor layouts: plain NCHW and the channel-blocked NCxHWx layouts (NC4HW4 with
// b = 4, NC8HW8 with b = 8), where channel c of a block of b channels is lane c % b of every position.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace nolkllm {

// Number of channel blocks of b lanes that hold C channels; the lanes at or beyond C are padding.
inline int channelBlocks(int C, int b) { return (C + b - 1) / b; }

// Elements of an N x C x H x W tensor in a blocked layout, padding lanes included.
inline size_t ncxhwxCount(int N, int C, int H, int W, int b) {
  return static_cast<size_t>(N) * channelBlocks(C, b) * b * H * W;
}

// Elements of a tensor whose dimensions listed in `rounded` are stored in whole blocks of b:
// b^k x the product of the dimensions, each listed one counted as ceil(|d| / b), the others as |d|
// (k the number of listed dimensions). An empty shape counts 1; a count beyond INT_MAX gives -1.
inline int64_t blockedCount(const std::vector<int>& shape, int b, std::initializer_list<int> rounded) {
  if (shape.empty()) return 1;
  int64_t count = 1;
  const auto times = [&count](int64_t factor) {
    count *= factor;  // both factors are at most 2^31, so the product cannot overflow
    if (count > INT_MAX) count = -1;
    return count >= 0;
  };
  for (size_t i = 0; i < rounded.size(); ++i) {
    if (!times(b)) return -1;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    const int64_t d = std::llabs(static_cast<int64_t>(shape[i]));
    bool in_blocks = false;
    for (int r : rounded) in_blocks = in_blocks || static_cast<size_t>(r) == i;
    if (!times(in_blocks ? (d + b - 1) / b : d)) return -1;
  }
  return count;
}

inline size_t nchwOffset(int n, int c, int h, int w, int C, int H, int W) {
  return ((static_cast<size_t>(n) * C + c) * H + h) * W + w;
}

inline size_t ncxhwxOffset(int n, int c, int h, int w, int C, int H, int W, int b) {
  const size_t block = static_cast<size_t>(n) * channelBlocks(C, b) + c / b;
  return ((block * H + h) * W + w) * b + c % b;
}

}  // namespace nolkllm
