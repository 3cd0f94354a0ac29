// Exact integer products of 4-bit weight blocks with int8 activation blocks on the dot-product
// instructions; include only in code compiled for them. Interface as in int8_block_sums_neon.h.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_neon.h"

namespace nolkllm {
namespace {

struct SdotProduct {
  // Bytes 16v..16v+15 (b) pair 4 channels with inputs 4v..4v+3, which are lane v % 4 of activation half
  // v / 4.
  template <int NT, int V>
  static void step(uint8x16_t b, const int8x16_t (*a)[2], int32x4_t* lo, int32x4_t* hi) {
    const int8x16_t wl = lowNibbles(b);
    const int8x16_t wh = highNibbles(b);
#pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) {
      lo[t] = vdotq_laneq_s32(lo[t], wl, a[t][V / 4], V % 4);
      hi[t] = vdotq_laneq_s32(hi[t], wh, a[t][V / 4], V % 4);
    }
  }

  // One row takes the block in two 64-byte loads; more rows hold more sums, and 32-byte loads leave the
  // register allocator more freedom. Each load advances blk, so that it is one post-indexed instruction.
  template <int NT>
  static void layout2(const uint8_t*& blk, const int8x16_t (*a)[2], int32x4_t* lo, int32x4_t* hi) {
    if constexpr (NT == 1) {
      const uint8x16x4_t b0 = vld1q_u8_x4(blk);
      blk += 64;
      const uint8x16x4_t b1 = vld1q_u8_x4(blk);
      blk += 64;
      steps<NT, 0>(b0.val[0], b0.val[1], a, lo, hi);
      steps<NT, 2>(b0.val[2], b0.val[3], a, lo, hi);
      steps<NT, 4>(b1.val[0], b1.val[1], a, lo, hi);
      steps<NT, 6>(b1.val[2], b1.val[3], a, lo, hi);
    } else {
      pairSteps<NT, 0>(blk, a, lo, hi);
      pairSteps<NT, 2>(blk, a, lo, hi);
      pairSteps<NT, 4>(blk, a, lo, hi);
      pairSteps<NT, 6>(blk, a, lo, hi);
    }
  }

  template <int NT, int V>
  static void pairSteps(const uint8_t*& blk, const int8x16_t (*a)[2], int32x4_t* lo, int32x4_t* hi) {
    uint8x16_t b, c;
    // One post-indexed pair load: written in C, GCC rebuilds each address from the block start.
    asm("ldp %q0, %q1, [%2], #32" : "=w"(b), "=w"(c), "+r"(blk) : "m"(*reinterpret_cast<const uint8_t(*)[32]>(blk)));
    steps<NT, V>(b, c, a, lo, hi);
  }

  template <int NT, int V>
  static void steps(uint8x16_t b, uint8x16_t c, const int8x16_t (*a)[2], int32x4_t* lo, int32x4_t* hi) {
    step<NT, V>(b, a, lo, hi);
    step<NT, V + 1>(c, a, lo, hi);
  }

  static int32x4_t layout0(uint8x16_t b, int8x16_t a_even, int8x16_t a_odd, int32x4_t init) {
    return vdotq_s32(vdotq_s32(init, lowNibbles(b), a_even), highNibbles(b), a_odd);
  }
};

}  // namespace
}  // namespace nolkllm
