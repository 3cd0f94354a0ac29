// What the 8-bit leaves share about the NC8HW8 layout (element offsets and whole-tensor reorders are in
// base/utils/layout.h and reorder.h): channels in blocks of 8, one pixel of a block is 8 consecutive
// bytes, per-channel vectors padded to whole blocks.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "base/utils/layout.h"

namespace nolkllm {

constexpr int kNC8HW8Block = 8;

// Entries of a per-channel vector (bias, multipliers, shifts) for C channels: whole blocks of 8.
inline int paddedChannels8(int C) { return channelBlocks(C, kNC8HW8Block) * kNC8HW8Block; }

// Byte offset of the first pixel of channel block `block` of image n, with `blocks` blocks per image.
inline size_t nc8hw8PlaneOffset(int n, int block, int blocks, int H, int W) {
  return (static_cast<size_t>(n) * blocks + block) * H * W * kNC8HW8Block;
}

// An NC8HW8 image's `channels` x `plane` values in NCHW order into row, each through f (a flattened
// fully-connected input).
template <typename In, typename Out, typename Fn>
void flattenNC8HW8(const In* image, int64_t channels, int64_t plane, Out* row, Fn f) {
  for (int64_t ch = 0; ch < channels; ++ch) {
    for (int64_t p = 0; p < plane; ++p) row[ch * plane + p] = f(image[((ch / 8) * plane + p) * 8 + ch % 8]);
  }
}

// The uint8 convolutions compute on re-centred signed bytes: a' = a XOR 0x80 = a - 128.
inline void recenterUInt8(const uint8_t* src, int8_t* dst, size_t count) {
  const uint8x16_t flip = vdupq_n_u8(0x80);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) vst1q_s8(dst + i, vreinterpretq_s8_u8(veorq_u8(vld1q_u8(src + i), flip)));
  for (; i < count; ++i) dst[i] = static_cast<int8_t>(src[i] ^ 0x80);
}

}  // namespace nolkllm
