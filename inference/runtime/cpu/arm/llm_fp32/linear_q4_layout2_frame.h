// The layout-2 block loops shared by the 4-bit kernels of both float leaves, which differ only in how
// they accumulate a tile (Tile). Unnamed namespace as in int8_block_sums_neon.h: each unit compiles its
// own copy for its own instruction set.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_neon.h"

#include "base/utils/unaligned.h"

namespace nolkllm {
namespace {

// NT rows from t0 (NT written out in full so that the sums stay in registers), packed as a tile of
// Layout2Rows (blocks, scales), over groups of eight channels. Tile provides:
//   Out                                     the leaf's value type (bias, out);
//   Acc start(const Out* bias)              eight channels' accumulators, starting at their biases;
//   void add(Acc&, float16x8_t ws, __fp16 a, int32x4_t lo, int32x4_t hi)
//                                           adds a block's lane sums (channels 0-3, 4-7) times the
//                                           activation scale a × the channels' weight scales ws;
//   void store(Out* y, Acc)                 writes the eight outputs.
template <class Dot, class Tile, int NT>
void layout2Tokens(const int8x16_t* rows, const __fp16* row_scales, int t0, int K, int N, const uint8_t* w,
                   const __fp16* w_scales, const typename Tile::Out* bias, typename Tile::Out* out, int threads) {
  constexpr int kBlock = 32;
  const int blocks = K / kBlock;
  const int groups = N / 8;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int g = 0; g < groups; ++g) {
    typename Tile::Acc acc[NT];
#pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) acc[t] = Tile::start(bias + 8 * g);
    const __fp16* sg = w_scales + 8L * g * blocks;
    const uint8_t* wb = w + 4L * g * K;
    for (int b = 0; b < blocks; ++b) {
      int8x16_t a[NT][2];
      int32x4_t lo[NT], hi[NT];
#pragma GCC unroll 8
      for (int t = 0; t < NT; ++t) {
        const int8x16_t* e = rows + 4 * (static_cast<long>(b) * NT + t);
        a[t][0] = e[0];
        a[t][1] = e[1];
        lo[t] = vreinterpretq_s32_s8(e[2]);
        hi[t] = vreinterpretq_s32_s8(e[3]);
      }
      Dot::template layout2<NT>(wb, a, lo, hi);
      const float16x8_t ws = loadUnalignedF16x8(sg + 8 * b);
      const TileScales<NT> rs(row_scales + static_cast<long>(b) * NT);
#pragma GCC unroll 8
      for (int t = 0; t < NT; ++t) Tile::add(acc[t], ws, rs[t], lo[t], hi[t]);
    }
#pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) Tile::store(out + static_cast<long>(t0 + t) * N + 8 * g, acc[t]);
  }
}

// Layout 2 over the activation rows t0..t0+tokens-1 (see forEachLayout2Tile).
template <class Dot, class Tile>
void layout2(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
             const __fp16* w_scales, const typename Tile::Out* bias, typename Tile::Out* out, int threads) {
  forEachLayout2Tile(q, q_scales, t0, tokens, K, [&](auto nt, const int8x16_t* rows, const __fp16* row_scales, int t) {
    layout2Tokens<Dot, Tile, decltype(nt)::value>(rows, row_scales, t, K, N, w, w_scales, bias, out, threads);
  });
}

}  // namespace
}  // namespace nolkllm
