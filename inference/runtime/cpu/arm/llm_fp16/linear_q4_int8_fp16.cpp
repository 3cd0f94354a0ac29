// 4-bit weights times int8 activations with fp16 accumulation (layouts 2 and 0).
#include <arm_neon.h>

#include "base/utils/cpu_features.h"
#include "base/utils/unaligned.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_q4_int8_fp16_isa.h"
#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_sdot.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_layout0_frame.h"

namespace nolkllm {

namespace {

constexpr int kBlock = 32;

// NT rows from t0 (NT written out in full so that the sums stay in registers), packed as a tile of
// Layout2Rows (blocks, scales).
template <class Dot, int NT>
void layout2Tokens(const int8x16_t* rows, const __fp16* row_scales, int t0, int K, int N,
                   const uint8_t* w, const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  const int blocks = K / kBlock;
  const int groups = N / 8;
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int g = 0; g < groups; ++g) {
    float16x8_t acc[NT];
#pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) acc[t] = loadUnalignedF16x8(bias + 8 * g);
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
      for (int t = 0; t < NT; ++t) {
        const float16x8_t sums = vcvtq_f16_s16(vcombine_s16(vqmovn_s32(lo[t]), vqmovn_s32(hi[t])));
        const float16x8_t scale = vmulq_n_f16(ws, rs[t]);
        acc[t] = vfmaq_f16(acc[t], scale, sums);
      }
    }
#pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) vst1q_f16(out + static_cast<long>(t0 + t) * N + 8 * g, acc[t]);
  }
}

template <class Dot>
void layout2(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
             const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  forEachLayout2Tile(q, q_scales, t0, tokens, K, [&](auto nt, const int8x16_t* rows, const __fp16* row_scales, int t) {
    layout2Tokens<Dot, decltype(nt)::value>(rows, row_scales, t, K, N, w, w_scales, bias, out, threads);
  });
}

// Layout-0 accumulation of the fp16 leaf (see layout0Frame): fp16 fused sums of the saturated lane sums
// times fp16(activation scale × weight scale).
struct Fp16Accumulator {
  using Out = __fp16;
  using Vec = float16x4_t;
  using Scales4 = float16x4_t;
  using Scale = __fp16;

  static Vec zero() { return vdup_n_f16(0); }
  static Scales4 load4(const __fp16* a) { return loadUnalignedF16x4(a); }
  static Scales4 scales4(Scales4 a, const __fp16* w) { return vmul_f16(a, loadUnalignedF16x4(w)); }
  template <int L>
  static Scale lane(Scales4 s) { return vget_lane_f16(s, L); }
  static Scale scale1(__fp16 a, __fp16 w) { return vmulh_f16(a, w); }
  static void add(Vec& acc, int32x4_t lanes, Scale s) { acc = vfma_n_f16(acc, vcvt_f16_s16(vqmovn_s32(lanes)), s); }
  static Out finish(Vec a, Out bias) {
    const float32x4_t l = vcvt_f32_f16(a);
    const float y = ((vgetq_lane_f32(l, 0) + vgetq_lane_f32(l, 1)) + vgetq_lane_f32(l, 2)) + vgetq_lane_f32(l, 3);
    return static_cast<__fp16>(static_cast<float>(bias) + static_cast<float>(static_cast<__fp16>(y)));
  }
};

}  // namespace

namespace q4fp16 {

void layout2Neon(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout2<WideningProduct>(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
}

void layout0Neon(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout0Frame<WideningProduct, Fp16Accumulator>(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

void layout2Dot(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout2<SdotProduct>(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
}

void layout0Dot(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout0Frame<SdotProduct, Fp16Accumulator>(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

}  // namespace q4fp16

void linearQ4Layout2Fp16(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                         const uint8_t* w, const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  if (cpuHasDotProd()) {
    q4fp16::layout2Dot(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
  } else {
    q4fp16::layout2Neon(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
  }
}

void linearQ4Layout0Fp16(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                         const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  if (cpuHasDotProd()) {
    q4fp16::layout0Dot(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
  } else {
    q4fp16::layout0Neon(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
  }
}

void linearQ4Layout2RowsFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const __fp16* bias, int8_t* q, __fp16* q_scales, __fp16* out, int threads) {
  quantizeRowsInt8Fp16(x, 0, T, K, Int8BlockOrder::kNatural, q, q_scales, threads);
  const int t4 = T / 4 * 4;
  for (int t = 0; t < t4; t += 4) linearQ4Layout2Fp16(q, q_scales, t, 4, K, N, w, w_scales, bias, out, threads);
  if (t4 < T) linearQ4Layout2Fp16(q, q_scales, t4, T - t4, K, N, w, w_scales, bias, out, threads);
}

void linearQ4Layout0RowsFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const __fp16* bias, int8_t* q, __fp16* q_scales, __fp16* out, int threads) {
  if (T < 1) return;
  quantizeRowsInt8Fp16(x, T - 1, 1, K, Int8BlockOrder::kEvensThenOdds, q, q_scales, 1);
  linearQ4Layout0Fp16(q, q_scales, T - 1, K, N, w, w_scales, bias, out, threads);
}

}  // namespace nolkllm
