// Whole-tensor moves the classic data-movement leaves (reshape, transpose) share: a channel-blocked
// tensor of any element type (NC4HW4, NC8HW8, or NCHW as a block of 1) to and from a dense NCHW copy,
// and a four-axis permutation of a dense tensor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/utils/reorder.h"

namespace nolkllm {

// Channels per block of a feature map's data format: 4 for NC4HW4 (1), 8 for NC8HW8 (3), 1 for NCHW.
inline int layoutChannelBlock(int data_format) { return data_format == 1 ? 4 : data_format == 3 ? 8 : 1; }

// A dense scratch tensor of `count` elements, 16-byte aligned and cleared; null when allocation fails.
template <typename T>
std::unique_ptr<T[], decltype(&std::free)> denseScratch(size_t count) {
  void* p = nullptr;
  if (posix_memalign(&p, 16, count * sizeof(T) > 0 ? count * sizeof(T) : 16) != 0) p = nullptr;
  if (p != nullptr) std::memset(p, 0, count * sizeof(T) > 0 ? count * sizeof(T) : 16);
  return {static_cast<T*>(p), &std::free};
}

// Dense NCHW data of dims d into a blocked tensor (padding lanes untouched), and back.
template <typename T>
void packDense(const T* dense, T* blocked, const std::array<int, 4>& d, int b, int num_threads) {
  reorderTensorNCHWToNCxHWx(dense, blocked, d[0], d[1], d[2], d[3], b, num_threads);
}
template <typename T>
void unpackDense(const T* blocked, T* dense, const std::array<int, 4>& d, int b) {
  reorderNCxHWxToNCHW(blocked, dense, d[0], d[1], d[2], d[3], b);
}

// Output axis k of dst is axis perm[k] of src (dense, dims d); perm must be a permutation of 0..3.
template <typename T>
void permuteDense(const T* src, T* dst, const std::array<int, 4>& d, const std::array<int, 4>& perm) {
  std::array<size_t, 4> in_stride;
  in_stride[3] = 1;
  for (int k = 2; k >= 0; --k) in_stride[k] = in_stride[k + 1] * static_cast<size_t>(d[k + 1]);
  std::array<size_t, 4> step;
  std::array<int, 4> od;
  for (int k = 0; k < 4; ++k) {
    step[k] = in_stride[perm[k]];
    od[k] = d[perm[k]];
  }
  for (int i0 = 0; i0 < od[0]; ++i0)
    for (int i1 = 0; i1 < od[1]; ++i1)
      for (int i2 = 0; i2 < od[2]; ++i2) {
        const T* s = src + i0 * step[0] + i1 * step[1] + i2 * step[2];
        for (int i3 = 0; i3 < od[3]; ++i3) *dst++ = s[i3 * step[3]];
      }
}

}  // namespace nolkllm
