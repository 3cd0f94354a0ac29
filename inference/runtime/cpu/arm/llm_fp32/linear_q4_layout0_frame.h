// The layout-0 channel walk shared by the 4-bit kernels of both float leaves, which differ only in how
// they accumulate (Acc). Unnamed namespace as in int8_block_sums_neon.h: each unit compiles its own copy.
#pragma once

#include <arm_neon.h>

#include <cstdint>
#include <vector>

#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_neon.h"

#include "base/utils/unaligned.h"

namespace nolkllm {
namespace {

// Row t of an evens-then-odds activation matrix as the layout-0 walks take it: its bytes, its block
// scales and each block's start value (layout0Offsets).
struct Layout0Row {
  int blocks;
  const int8_t* q;
  const __fp16* scales;
  std::vector<int32x4_t> offsets;

  Layout0Row(const int8_t* q_all, const __fp16* q_scales, int t, int K)
      : blocks(K / 32), q(q_all + static_cast<long>(t) * K), scales(q_scales + static_cast<long>(t) * blocks),
        offsets(blocks) {
    for (int b = 0; b < blocks; ++b) offsets[b] = layout0Offsets(vld1q_s8(q + 32 * b), vld1q_s8(q + 32 * b + 16));
  }
};

// Layout 0, one row, a quad of channels at a time: four blocks per step, so that each channel's four
// scales and 64 weight bytes come in one load each; the last blocks % 4 one by one. Acc provides:
//   Out                               the leaf's value type (bias, out);
//   Vec zero()                        an empty accumulator;
//   Scales4 load4(const __fp16* a)    four blocks' activation scales;
//   Scales4 scales4(Scales4 a, const __fp16* w)  their combined scales with a channel's;
//   Scale lane<L>(Scales4)            one of them;
//   Scale scale1(__fp16 a, __fp16 w)  the combined scale of one block;
//   void add(Vec&, int32x4_t lanes, Scale)  accumulates a block's lane sums;
//   Out finish(Vec, Out bias)         the channel's output.
template <class Dot, class Acc>
void layout0Frame(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                  const __fp16* w_scales, const typename Acc::Out* bias, typename Acc::Out* out, int threads) {
  constexpr int kBlock = 32;
  const Layout0Row row(q, q_scales, t, K);
  const int blocks = row.blocks;
  const int quads = N / 4;
  const long row_bytes = K / 2;
  const int8_t* const qt = row.q;
  const __fp16* const qst = row.scales;
  typename Acc::Out* const yt = out + static_cast<long>(t) * N;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < quads; ++i) {
    typename Acc::Vec acc[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) acc[c] = Acc::zero();
    const uint8_t* wq = w + 4L * i * row_bytes;
    const __fp16* sq = w_scales + 4L * i * blocks;
    auto add = [&](int c, const int8_t* a, int32x4_t start, uint8x16_t bytes, typename Acc::Scale s) {
      Acc::add(acc[c], Dot::layout0(bytes, vld1q_s8(a), vld1q_s8(a + 16), start), s);
    };
    // Each channel's weights and scales are walked by a pointer of its own, and so is the row: the
    // frame's own variables are shared with the threads and would be reloaded at every step.
    const uint8_t* wc[4] = {wq, wq + row_bytes, wq + 2 * row_bytes, wq + 3 * row_bytes};
    const __fp16* sc[4] = {sq, sq + blocks, sq + 2L * blocks, sq + 3L * blocks};
    const int8_t* qb = qt;
    const __fp16* qs = qst;
    const int32x4_t* ob = row.offsets.data();
    int b = 0;
    for (; b + 4 <= blocks; b += 4) {
      const auto as = Acc::load4(qs);
      forEachOf4([&](auto c) {
        const uint8x16x4_t bytes = vld1q_u8_x4(wc[c]);
        const auto s = Acc::scales4(as, sc[c]);
        wc[c] += 64;
        sc[c] += 4;
        add(c, qb, ob[0], bytes.val[0], Acc::template lane<0>(s));
        add(c, qb + 32, ob[1], bytes.val[1], Acc::template lane<1>(s));
        add(c, qb + 64, ob[2], bytes.val[2], Acc::template lane<2>(s));
        add(c, qb + 96, ob[3], bytes.val[3], Acc::template lane<3>(s));
      });
      qb += 4 * kBlock;
      qs += 4;
      ob += 4;
    }
    for (; b < blocks; ++b) {
      forEachOf4([&](auto c) {
        add(c, qb, *ob, vld1q_u8(wc[c]), Acc::scale1(*qs, loadUnaligned(sc[c])));
        wc[c] += 16;
        sc[c] += 1;
      });
      qb += kBlock;
      qs += 1;
      ob += 1;
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) yt[4 * i + c] = Acc::finish(acc[c], loadUnaligned(bias + 4 * i + c));
  }
}

}  // namespace
}  // namespace nolkllm
