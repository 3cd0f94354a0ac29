// Moves tensor data between plain NCHW and the channel-blocked NCxHWx layouts (see layout.h).
#pragma once

#include <arm_neon.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/utils/layout.h"
#include "base/utils/quantize.h"

namespace nolkllm {

// Copies one H x W channel plane into its lane of a blocked tensor: `lane` points at the channel's
// position (n, c, 0, 0); consecutive positions of the lane lie b elements apart. Padding lanes are
// left as they are.
template <typename T>
void reorderNCHWToNCxHWx(const T* plane, T* lane, int H, int W, int b, int num_threads) {
  if (H <= 0 || W <= 0) return;
#pragma omp parallel for num_threads(std::max(1, num_threads)) schedule(static)
  for (int h = 0; h < H; ++h) {
    const T* src = plane + static_cast<size_t>(h) * W;
    T* dst = lane + static_cast<size_t>(h) * W * b;
    for (int w = 0; w < W; ++w) dst[static_cast<size_t>(w) * b] = src[w];
  }
}

// Quantises one H x W float plane into its lane of an NC8HW8 byte tensor (`lane` as above).
inline void reorderToNC8HW8AndQuantize(const float* plane, uint8_t* lane, int H, int W, float scale,
                                       int zero_point, int qmin, int qmax, int num_threads) {
  if (H <= 0 || W <= 0) return;
  const int threads = std::max(1, std::min(H, num_threads));
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int h = 0; h < H; ++h) {
    const float* src = plane + static_cast<size_t>(h) * W;
    uint8_t* dst = lane + static_cast<size_t>(h) * W * 8;
    for (int w = 0; w < W; ++w) {
      dst[static_cast<size_t>(w) * 8] = static_cast<uint8_t>(quantizeValue(src[w], scale, zero_point, qmin, qmax));
    }
  }
}

// A whole N x C x H x W tensor into its blocked layout, one channel plane at a time.
template <typename T>
void reorderTensorNCHWToNCxHWx(const T* src, T* dst, int N, int C, int H, int W, int b, int num_threads) {
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      reorderNCHWToNCxHWx(src + nchwOffset(n, c, 0, 0, C, H, W), dst + ncxhwxOffset(n, c, 0, 0, C, H, W, b), H, W, b,
                          num_threads);
}

inline void reorderTensorToNC8HW8AndQuantize(const float* src, uint8_t* dst, int N, int C, int H, int W, float scale,
                                             int zero_point, int qmin, int qmax, int num_threads) {
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      reorderToNC8HW8AndQuantize(src + nchwOffset(n, c, 0, 0, C, H, W), dst + ncxhwxOffset(n, c, 0, 0, C, H, W, 8), H,
                                 W, scale, zero_point, qmin, qmax, num_threads);
}

// Gathers a whole blocked tensor back into NCHW order; padding lanes are dropped.
template <typename T>
void reorderNCxHWxToNCHW(const T* src, T* dst, int N, int C, int H, int W, int b) {
  for (int n = 0; n < N; ++n)
    for (int c = 0; c < C; ++c)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w) dst[nchwOffset(n, c, h, w, C, H, W)] = src[ncxhwxOffset(n, c, h, w, C, H, W, b)];
}

// NC4HW4 floats to NCHW. Four positions of a channel block form a 4 x 4 tile that one de-interleaving
// load transposes into four channel rows; with a single position per plane the channels of a batch
// are already contiguous.
inline void reorderNC4HW4ToNCHW(const float* src, float* dst, int N, int C, int H, int W, int num_threads) {
  if (N <= 0 || C <= 0 || H <= 0 || W <= 0) return;
  const size_t plane = static_cast<size_t>(H) * W;
  const int blocks = channelBlocks(C, 4);
  if (plane == 1) {
    for (int n = 0; n < N; ++n) std::memcpy(dst + static_cast<size_t>(n) * C, src + static_cast<size_t>(n) * blocks * 4, sizeof(float) * C);
    return;
  }
#pragma omp parallel for num_threads(std::max(1, num_threads)) schedule(static)
  for (int nb = 0; nb < N * blocks; ++nb) {
    const int n = nb / blocks;
    const int c0 = (nb % blocks) * 4;
    const int lanes = std::min(4, C - c0);
    const float* in = src + static_cast<size_t>(nb) * plane * 4;
    float* out = dst + (static_cast<size_t>(n) * C + c0) * plane;
    size_t p = 0;
    for (; p + 4 <= plane; p += 4) {
      const float32x4x4_t tile = vld4q_f32(in + p * 4);
      for (int k = 0; k < lanes; ++k) vst1q_f32(out + k * plane + p, tile.val[k]);
    }
    for (; p < plane; ++p)
      for (int k = 0; k < lanes; ++k) out[k * plane + p] = in[p * 4 + k];
  }
}

}  // namespace nolkllm
