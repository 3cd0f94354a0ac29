// fp16 activations times 4-bit, int8 or fp16 weight rows, accumulated by fp16 fused multiply-add.
#include <arm_neon.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/utils/unaligned.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"

namespace nolkllm {

namespace {

constexpr int kBlock = 32;

// Each weight reader widens block b of channel c into four 8-lane vectors, lane j of vector m holding the
// weight of input 32b + 4j + m (the order a de-interleaving load gives the inputs), scaled by its block
// scale: one value, or lane k of a run of kRun blocks' scales loaded at once.
constexpr int kRun = 8;

template <int k>
inline float16x8_t scaled(float16x8_t v, float16x8_t run) {
  return vmulq_laneq_f16(v, run, k);
}
template <int k>
inline float16x8_t scaled(float16x8_t v, __fp16 one) {
  return vmulq_n_f16(v, one);
}

// The fp16 bit patterns of the integers -8..7 all have a zero low byte, so a table lookup of the high
// byte, interleaved with zero bytes, widens a nibble v to fp16(v - 8) exactly.
constexpr uint8_t kNibbleHighBytes[16] = {0xC8, 0xC7, 0xC6, 0xC5, 0xC4, 0xC2, 0xC0, 0xBC,
                                          0x00, 0x3C, 0x40, 0x42, 0x44, 0x45, 0x46, 0x47};

// Block scales of the fp16 plane [N][B]: a run's eight, or one block's.
struct BlockScales {
  const __fp16* scales;
  int K;
  float16x8_t run(long c, int b) const { return loadUnalignedF16x8(at(c, b)); }
  __fp16 one(long c, int b) const { return loadUnaligned(at(c, b)); }
  const __fp16* at(long c, int b) const { return scales + c * (K / kBlock) + b; }
};

struct QuadQ4 : BlockScales {
  const uint8_t* w;
  template <int k, class S>
  float16x8x4_t block(long c, int b, S s) const {
    const uint8x16_t bytes = vld1q_u8(w + c * (K / 2) + 16L * b);
    const uint8x16_t table = vld1q_u8(kNibbleHighBytes);
    const uint8x16_t lo = vqtbl1q_u8(table, vandq_u8(bytes, vdupq_n_u8(0x0F)));
    const uint8x16_t hi = vqtbl1q_u8(table, vshrq_n_u8(bytes, 4));
    const uint8x16_t zero = vdupq_n_u8(0);
    const auto widened = [s](uint8x16_t v) { return scaled<k>(vreinterpretq_f16_u8(v), s); };
    return {{widened(vzip1q_u8(zero, lo)), widened(vzip1q_u8(zero, hi)), widened(vzip2q_u8(zero, lo)),
             widened(vzip2q_u8(zero, hi))}};
  }
};

struct Int8Planes : BlockScales {
  const int8_t* w;
  template <int k, class S>
  float16x8x4_t block(long c, int b, S s) const {
    const int8_t* p = w + c * K + kBlock * b;
    const auto widened = [s](int8x8_t v) { return scaled<k>(vcvtq_f16_s16(vmovl_s8(v)), s); };
    return {{widened(vld1_s8(p)), widened(vld1_s8(p + 8)), widened(vld1_s8(p + 16)), widened(vld1_s8(p + 24))}};
  }
};

struct Fp16Rows {
  const __fp16* w;
  int K;
  struct None {};
  None run(long, int) const { return {}; }
  None one(long, int) const { return {}; }
  template <int k>
  float16x8x4_t block(long c, int b, None) const { return vld4q_f16(w + c * K + kBlock * b); }
};

// f(k) for the lanes k = 0 .. kRun - 1 of a run, each k a compile-time constant.
template <class F, int... k>
inline void forLanes(F&& f, std::integer_sequence<int, k...>) {
  (f(std::integral_constant<int, k>{}), ...);
}
template <class F>
inline void forLanes(F&& f) {
  forLanes(f, std::make_integer_sequence<int, kRun>{});
}

// Adds one block (inputs x4 of NT rows, channel c's widened weights w4) to channel c's accumulators.
template <int NT>
inline void accumulate(float16x8_t (*acc)[4], const float16x8x4_t* x4, const float16x8x4_t& w4, int c) {
#pragma GCC unroll 4
  for (int t = 0; t < NT; ++t) {
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) acc[t][c] = vfmaq_f16(acc[t][c], w4.val[m], x4[t].val[m]);
  }
}

// K % 32 trailing inputs of a row (or weight row) as a zero-padded block.
inline float16x8x4_t paddedBlock(const __fp16* p, int n) {
  __fp16 buf[kBlock];
  std::fill(buf, buf + kBlock, static_cast<__fp16>(0));
  std::memcpy(buf, p, sizeof(__fp16) * n);
  return vld4q_f16(buf);
}

template <int NT, class Weights>
void tokens(const __fp16* x, int t0, int K, int N, const Weights& weights, const __fp16* bias, __fp16* out,
            int threads) {
  const int blocks = K / kBlock;
  // Only fp16 rows, which carry no block scales, take the last K % 32 inputs.
  constexpr bool kHasTail = std::is_same_v<Weights, Fp16Rows>;
  const int tail = kHasTail ? K % kBlock : 0;
  const int quads = N / 4;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int i = 0; i < quads; ++i) {
    const Weights wq = weights;  // a local copy: the stores below cannot alias its fields
    float16x8_t acc[NT][4];
#pragma GCC unroll 4
    for (int t = 0; t < NT; ++t) {
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) acc[t][c] = vdupq_n_f16(0);
    }
    // Block b, channel c's weights scaled by lane k of scalesOf(c).
    // Block b, channel c's weights scaled by lane k of scalesOf(c). One row's inputs are loaded once;
    // four rows' inputs are reloaded for each channel, as kept for all four channels they and the 16
    // accumulators would not fit in the registers (the empty asm keeps the loads from being merged).
    const auto step = [&](int b, auto k, const auto& scalesOf) __attribute__((always_inline)) {
      const __fp16* rows = x + static_cast<long>(t0) * K + kBlock * b;
      float16x8x4_t x4 = vld4q_f16(rows);
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) {
        const float16x8x4_t w4 = wq.template block<decltype(k)::value>(4L * i + c, b, scalesOf(c));
#pragma GCC unroll 4
        for (int t = 0; t < NT; ++t) {
          if constexpr (NT > 1) {
            const __fp16* row = rows + static_cast<long>(t) * K;
            asm("" : "+r"(row));
            x4 = vld4q_f16(row);
          }
#pragma GCC unroll 4
          for (int m = 0; m < 4; ++m) acc[t][c] = vfmaq_f16(acc[t][c], w4.val[m], x4.val[m]);
        }
      }
    };
    int b = 0;
    // Runs only for one row: four rows' accumulators and inputs leave no registers for a run's scales.
    if constexpr (NT == 1) {
      for (; b + kRun <= blocks; b += kRun) {
        decltype(wq.run(0, 0)) scales[4];
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) scales[c] = wq.run(4L * i + c, b);
        forLanes([&](auto k) { step(b + decltype(k)::value, k, [&](int c) { return scales[c]; }); });
      }
    }
    for (; b < blocks; ++b) {
      step(b, std::integral_constant<int, 0>{}, [&](int c) { return wq.one(4L * i + c, b); });
    }
    if constexpr (kHasTail) {
      if (tail > 0) {
        // Written out like the blocks' loops: an index known only at run time would keep acc in memory.
        float16x8x4_t x4[NT];
#pragma GCC unroll 4
        for (int t = 0; t < NT; ++t) x4[t] = paddedBlock(x + static_cast<long>(t0 + t) * K + kBlock * blocks, tail);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          accumulate<NT>(acc, x4, paddedBlock(wq.w + (4L * i + c) * K + kBlock * blocks, tail), c);
        }
      }
    }
#pragma GCC unroll 4
    for (int t = 0; t < NT; ++t) {
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) {
        // Lanes 0..7 in order, in fp32, read from registers so that acc never lives in memory.
        const float32x4_t l = vcvt_f32_f16(vget_low_f16(acc[t][c])), h = vcvt_high_f32_f16(acc[t][c]);
        float s = vgetq_lane_f32(l, 0);
        s += vgetq_lane_f32(l, 1);
        s += vgetq_lane_f32(l, 2);
        s += vgetq_lane_f32(l, 3);
        s += vgetq_lane_f32(h, 0);
        s += vgetq_lane_f32(h, 1);
        s += vgetq_lane_f32(h, 2);
        s += vgetq_lane_f32(h, 3);
        const long n = 4L * i + c;
        const __fp16 y = static_cast<__fp16>(s);
        const float sum = static_cast<float>(loadUnaligned(bias + n)) + static_cast<float>(y);
        out[static_cast<long>(t0 + t) * N + n] = static_cast<__fp16>(sum);
      }
    }
  }
}

template <class Weights>
void rows(const __fp16* x, int T, int K, int N, const Weights& weights, const __fp16* bias, __fp16* out,
          int threads) {
  const int t4 = T / 4 * 4;
  for (int t = 0; t < t4; t += 4) tokens<4>(x, t, K, N, weights, bias, out, threads);
  for (int t = t4; t < T; ++t) tokens<1>(x, t, K, N, weights, bias, out, threads);
}

}  // namespace

void linearQ4QuadFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                      const __fp16* bias, __fp16* out, int threads) {
  rows(x, T, K, N, QuadQ4{{w_scales, K}, w}, bias, out, threads);
}

void linearInt8PlanesFp16(const __fp16* x, int T, int K, int N, const int8_t* w, const __fp16* w_scales,
                          const __fp16* bias, __fp16* out, int threads) {
  rows(x, T, K, N, Int8Planes{{w_scales, K}, w}, bias, out, threads);
}

void linearFp16RowsFp16(const __fp16* x, int T, int K, int N, const __fp16* w, const __fp16* bias,
                        __fp16* out, int threads) {
  rows(x, T, K, N, Fp16Rows{w, K}, bias, out, threads);
}

}  // namespace nolkllm
