// Exact integer products of 4-bit weight blocks with int8 activation blocks, for the kernels of both
// float leaves. Two implementations share one interface: WideningProduct here (every core) and
// SdotProduct in int8_block_sums_sdot.h (dot-product instructions):
//   // Layout 2: one 128-byte block against the NT activation blocks a[t][0..1] (32 natural-order bytes);
//   // lo[t] += the sums of channels 0..3 of the group, hi[t] += those of channels 4..7.
//   // blk is left on the next block.
//   template <int NT> static void layout2(const uint8_t*& blk, const int8x16_t (*a)[2], int32x4_t* lo,
//                                         int32x4_t* hi);
//   // Layout 0: one 16-byte block against 32 evens-then-odds bytes; lane l sums bytes 4l..4l+3, on top
//   // of init.
//   static int32x4_t layout0(uint8x16_t blk, int8x16_t a_even, int8x16_t a_odd, int32x4_t init);
// Both multiply the nibbles v as they are stored (0..15): the -8 of each weight is taken out of the inner
// loop by starting every block sum at -8 × the activations it meets (layout2Offsets, layout0Offsets), which
// gives the same exact integers.
// They live in an unnamed namespace: translation units compiled for different instruction sets each get
// their own copy, which the linker must never merge.
#pragma once

#include <arm_neon.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace nolkllm {
namespace {

// The stored values v (0..15) of the low and high nibbles of 16 bytes.
inline int8x16_t lowNibbles(uint8x16_t b) { return vreinterpretq_s8_u8(vandq_u8(b, vdupq_n_u8(0x0F))); }
inline int8x16_t highNibbles(uint8x16_t b) { return vreinterpretq_s8_u8(vshrq_n_u8(b, 4)); }

// Activation rows of a layout-2 call packed for the block loop, so that one pointer serves a tile of NT
// rows: entry (b*NT + t) of a tile holds row t's block b as four vectors (the 32 natural-order bytes, then
// its start value -8 × their sum twice, for the lo and hi sums), and scales[b*NT + t] its fp16 scale.
// Tiles follow each other; rows t0..t0+rows-1 of q and q_scales, rows % NT == 0.
struct Layout2Rows {
  std::vector<int8x16_t> blocks;
  std::vector<__fp16> scales;

  Layout2Rows(const int8_t* q, const __fp16* q_scales, int t0, int rows, int NT, int K)
      : blocks(4 * static_cast<size_t>(rows) * (K / 32)), scales(static_cast<size_t>(rows) * (K / 32)) {
    const int n = K / 32;
    for (int r = 0; r < rows; ++r) {
      const int t = r % NT;
      const size_t tile = static_cast<size_t>(r - t) * n;
      for (int b = 0; b < n; ++b) {
        const int8_t* p = q + static_cast<long>(t0 + r) * K + 32 * b;
        const size_t e = tile + static_cast<size_t>(b) * NT + t;
        const int8x16_t lo = vld1q_s8(p), hi = vld1q_s8(p + 16);
        const int32x4_t start = vdupq_n_s32(-8 * (vaddlvq_s8(lo) + vaddlvq_s8(hi)));
        blocks[4 * e] = lo;
        blocks[4 * e + 1] = hi;
        blocks[4 * e + 2] = blocks[4 * e + 3] = vreinterpretq_s8_s32(start);
        scales[e] = q_scales[static_cast<long>(t0 + r) * n + b];
      }
    }
  }
};

// Packs the activation rows t0..t0+tokens-1 and runs a layout-2 tile kernel over them: one four-row
// tile when there are exactly four rows, one-row tiles otherwise. `tile(std::integral_constant<int, NT>,
// rows, row_scales, first_token)` runs one tile.
template <class Tile>
void forEachLayout2Tile(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, Tile tile) {
  if (tokens == 4) {
    const Layout2Rows packed(q, q_scales, t0, tokens, 4, K);
    tile(std::integral_constant<int, 4>(), packed.blocks.data(), packed.scales.data(), t0);
    return;
  }
  const Layout2Rows packed(q, q_scales, t0, tokens, 1, K);
  const size_t row = K / 32;
  for (int i = 0; i < tokens; ++i)
    tile(std::integral_constant<int, 1>(), packed.blocks.data() + 4 * i * row, packed.scales.data() + i * row, t0 + i);
}

// The fp16 scales of a tile's NT rows at one block of Layout2Rows, loaded once: one vector per four rows
// (a single row is broadcast); row t is lane t % 4 of vector t / 4, which multiplies by element.
template <int NT>
struct TileScales {
  static_assert(NT == 1 || NT % 4 == 0, "tiles are one row or whole quads");
  float16x4_t v[(NT + 3) / 4];

  explicit TileScales(const __fp16* p) {
    if constexpr (NT == 1) {
      v[0] = vld1_dup_f16(p);
    } else {
      for (int i = 0; i < NT / 4; ++i) {
        v[i] = vld1_f16(p + 4 * i);
        asm("" : "+w"(v[i]));  // keeps the one vector load: GCC would split it into a load per lane
      }
    }
  }
  __fp16 operator[](int t) const { return v[t / 4][t % 4]; }
};

// Layout 0 start value of one evens-then-odds block: lane l = -8 × (bytes 4l..4l+3 of both halves).
inline int32x4_t layout0Offsets(int8x16_t a_even, int8x16_t a_odd) {
  const int16x8_t pairs = vaddq_s16(vpaddlq_s8(a_even), vpaddlq_s8(a_odd));
  return vmulq_n_s32(vpaddlq_s16(pairs), -8);
}

// f(std::integral_constant<int, c>{}) for c = 0..3: the channel index is a constant, as lane arguments
// must be at every optimisation level.
template <class F>
inline void forEachOf4(F&& f) {
  f(std::integral_constant<int, 0>{});
  f(std::integral_constant<int, 1>{});
  f(std::integral_constant<int, 2>{});
  f(std::integral_constant<int, 3>{});
}

// Sums of the four 4-byte groups of w * a (16 signed bytes each).
inline int32x4_t groupSums(int8x16_t w, int8x16_t a) {
  const int32x4_t lo = vpaddlq_s16(vmull_s8(vget_low_s8(w), vget_low_s8(a)));
  const int32x4_t hi = vpaddlq_s16(vmull_high_s8(w, a));
  return vpaddq_s32(lo, hi);
}

struct WideningProduct {
  template <int NT>
  static void layout2(const uint8_t*& blk, const int8x16_t (*a)[2], int32x4_t* lo, int32x4_t* hi) {
    int8_t act[NT][32];
    for (int t = 0; t < NT; ++t) {
      vst1q_s8(act[t], a[t][0]);
      vst1q_s8(act[t] + 16, a[t][1]);
    }
    for (int v = 0; v < 8; ++v) {
      const uint8x16_t b = vld1q_u8(blk + 16 * v);
      const int8x16_t wl = lowNibbles(b);
      const int8x16_t wh = highNibbles(b);
#pragma GCC unroll 8
      for (int t = 0; t < NT; ++t) {
        int32_t four;
        std::memcpy(&four, act[t] + 4 * v, sizeof four);
        const int8x16_t av = vreinterpretq_s8_s32(vdupq_n_s32(four));  // inputs 4v..4v+3 for each channel
        lo[t] = vaddq_s32(lo[t], groupSums(wl, av));
        hi[t] = vaddq_s32(hi[t], groupSums(wh, av));
      }
    }
    blk += 128;
  }

  static int32x4_t layout0(uint8x16_t b, int8x16_t a_even, int8x16_t a_odd, int32x4_t init) {
    return vaddq_s32(init, vaddq_s32(groupSums(lowNibbles(b), a_even), groupSums(highNibbles(b), a_odd)));
  }
};

}  // namespace
}  // namespace nolkllm
