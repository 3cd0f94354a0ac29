// Element offsets of the tensor layouts: plain NCHW and the channel-blocked NCxHWx layouts (NC4HW4 with
// b = 4, NC8HW8 with b = 8), where channel c of a block of b channels is lane c % b of every position.
#pragma once

#include <cstddef>

namespace nolkllm {

// Number of channel blocks of b lanes that hold C channels; the lanes at or beyond C are padding.
inline int channelBlocks(int C, int b) { return (C + b - 1) / b; }

// Elements of an N x C x H x W tensor in a blocked layout, padding lanes included.
inline size_t ncxhwxCount(int N, int C, int H, int W, int b) {
  return static_cast<size_t>(N) * channelBlocks(C, b) * b * H * W;
}

inline size_t nchwOffset(int n, int c, int h, int w, int C, int H, int W) {
  return ((static_cast<size_t>(n) * C + c) * H + h) * W + w;
}

inline size_t ncxhwxOffset(int n, int c, int h, int w, int C, int H, int W, int b) {
  const size_t block = static_cast<size_t>(n) * channelBlocks(C, b) + c / b;
  return ((block * H + h) * W + w) * b + c % b;
}

}  // namespace nolkllm
