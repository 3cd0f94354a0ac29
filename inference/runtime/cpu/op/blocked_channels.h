// Element moves between tensors in a channel-blocked layout (NC4HW4 with x = 4, NC8HW8 with x = 8; see
// base/utils/layout.h), shared by the classic ops that only rearrange data (Concat, SplitV, DepthToSpace,
// SpaceToDepth, YoloFocus). Padding lanes of the destination are never written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utils/layout.h"
#include "inference/core/container.h"
#include "base/log/nolk_log.h"

namespace nolkllm {

// Copies channels [src_c0, src_c0 + count) of every image of `src` (src_C channels) to channels
// [dst_c0, dst_c0 + count) of `dst` (dst_C channels); both have N images of HW pixels. Runs of whole
// blocks that start on a block boundary in both tensors move with one memcpy per block, the rest lane by
// lane, in parallel over channels.
template <typename T>
void copyBlockedChannels(const T* src, int src_C, int src_c0, T* dst, int dst_C, int dst_c0, int count, int N,
                         int HW, int x, int num_threads) {
  if (count <= 0 || N <= 0 || HW <= 0) return;
  const int src_blocks = channelBlocks(src_C, x);
  const int dst_blocks = channelBlocks(dst_C, x);
  const size_t plane = static_cast<size_t>(HW) * x;
  const int whole = src_c0 % x == 0 && dst_c0 % x == 0 ? count / x * x : 0;
  const int whole_blocks = whole / x;
  for (int n = 0; n < N; ++n) {
    for (int b = 0; b < whole_blocks; ++b) {
      std::memcpy(dst + (static_cast<size_t>(n) * dst_blocks + dst_c0 / x + b) * plane,
                  src + (static_cast<size_t>(n) * src_blocks + src_c0 / x + b) * plane, plane * sizeof(T));
    }
  }
  const int lanes = count - whole;
  if (lanes <= 0) return;
#pragma omp parallel for num_threads(std::max(1, num_threads)) schedule(static)
  for (int i = 0; i < N * lanes; ++i) {
    const int n = i / lanes;
    const int c = whole + i % lanes;
    const int sc = src_c0 + c, dc = dst_c0 + c;
    const T* s = src + (static_cast<size_t>(n) * src_blocks + sc / x) * plane + sc % x;
    T* d = dst + (static_cast<size_t>(n) * dst_blocks + dc / x) * plane + dc % x;
    for (int p = 0; p < HW; ++p) d[static_cast<size_t>(p) * x] = s[static_cast<size_t>(p) * x];
  }
}

// Writes every channel of an N x C' x H' x W' blocked output from one element of a blocked input
// (C x H x W per image, same block x): output (n, c', h', w') = input (n, c, h, w) with
// (c, h, w) = source(c', h', w'), which must lie inside the input. Padding lanes are neither read nor
// written. Parallel over the output channels.
template <typename T, typename Source>
void gatherBlockedChannels(const T* src, int C, int H, int W, T* dst, int N, int Co, int Ho, int Wo, int x,
                           int num_threads, Source source) {
  if (N <= 0 || Co <= 0 || Ho <= 0 || Wo <= 0) return;
  const int src_blocks = channelBlocks(C, x), dst_blocks = channelBlocks(Co, x);
#pragma omp parallel for num_threads(std::max(1, num_threads)) schedule(static)
  for (int i = 0; i < N * Co; ++i) {
    const int n = i / Co, co = i % Co;
    T* out = dst + (static_cast<size_t>(n) * dst_blocks + co / x) * Ho * Wo * x + co % x;
    for (int oh = 0; oh < Ho; ++oh) {
      for (int ow = 0; ow < Wo; ++ow) {
        int c = 0, h = 0, w = 0;
        source(co, oh, ow, c, h, w);
        out[(static_cast<size_t>(oh) * Wo + ow) * x] =
            src[((static_cast<size_t>(n) * src_blocks + c / x) * H + h) * W * x + static_cast<size_t>(w) * x + c % x];
      }
    }
  }
}

// What a leaf of a data-moving op takes from its element type: floats move in NC4HW4 (data format 1),
// signed and unsigned bytes in NC8HW8 (data format 3); `kName` ends the leaf's class name.
template <typename T>
struct BlockedLeafType;
template <>
struct BlockedLeafType<float> {
  static constexpr int kBlock = 4, kFormat = 1;
  static constexpr const char* kName = "FP32";
};
template <>
struct BlockedLeafType<int8_t> {
  static constexpr int kBlock = 8, kFormat = 3;
  static constexpr const char* kName = "INT8";
};
template <>
struct BlockedLeafType<uint8_t> {
  static constexpr int kBlock = 8, kFormat = 3;
  static constexpr const char* kName = "UINT8";
};

// Whether a leaf of element type T may run in `data_format`: the data-moving leaves read and write the
// channel-blocked layout only. Logs for `op` (its leaf name follows) otherwise.
template <typename T>
bool blockedLayoutSupported(int data_format, const char* file, const char* func, const char* op) {
  if (data_format == BlockedLeafType<T>::kFormat) return true;
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s%s: data format %d is not supported, only %s.", file, func, op,
           BlockedLeafType<T>::kName, data_format, BlockedLeafType<T>::kFormat == 1 ? "NC4HW4 (1)" : "NC8HW8 (3)");
  return false;
}

// Whether `output` has the shape its op's last resize gave it (`want`), so the forward stays within it.
// Logs for `op` otherwise.
inline bool outputHasShape(const FeatureMap* output, const std::vector<int>& want, const char* file,
                           const char* func, const char* op) {
  if (output->dims_ == want) return true;
  logWrite(kLogError, NOLK_TAG, NOLK_PREFIX "%s: output [%s] does not have the shape of its input; the layer was "
           "not resized.", file, func, op, output->name_.c_str());
  return false;
}

}  // namespace nolkllm
