// 4-bit weights times int8 activations with fp16 accumulation (layouts 2 and 0).
#include <arm_neon.h>

#include "base/utils/cpu_features.h"
#include "base/utils/unaligned.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_fp16_kernels.h"
#include "inference/runtime/cpu/arm/llm_fp16/linear_q4_int8_fp16_isa.h"
#include "inference/runtime/cpu/arm/llm_fp32/int8_block_sums_sdot.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_layout0_frame.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_layout2_frame.h"
#include "inference/runtime/cpu/arm/llm_fp32/linear_q4_rows_frame.h"

namespace nolkllm {

namespace {

// Layout-2 accumulation of the fp16 leaf (see layout2Tokens): the saturated lane sums converted to fp16
// and added fused in fp16 times fp16(activation scale × weight scale).
struct Fp16Tile {
  using Out = __fp16;
  using Acc = float16x8_t;

  // The accumulator starts at eight bias values, so the bias enters before any block product; the
  // bias is read with an unaligned load.
  static Acc start(const __fp16* bias) { return loadUnalignedF16x8(bias); }
  static void add(Acc& acc, float16x8_t ws, __fp16 a, int32x4_t lo, int32x4_t hi) {
    // vqmovn_s32 saturates each 32-bit lane sum to int16 before conversion. A sum of 40000 becomes
    // 32767, which vcvtq_f16_s16 then rounds to the fp16 value 32768.
    const float16x8_t sums = vcvtq_f16_s16(vcombine_s16(vqmovn_s32(lo), vqmovn_s32(hi)));
    // The activation and weight scales are multiplied and rounded to fp16 first, then used in a
    // single fused multiply-add, so only two roundings happen per block.
    acc = vfmaq_f16(acc, vmulq_n_f16(ws, a), sums);
  }
  static void store(__fp16* y, Acc acc) { vst1q_f16(y, acc); }
};

// Layout-0 accumulation of the fp16 leaf (see layout0Frame): fp16 fused sums of the saturated lane sums
// times fp16(activation scale × weight scale).
struct Fp16Accumulator {
  using Out = __fp16;
  using Vec = float16x4_t;
  using Scales4 = float16x4_t;
  using Scale = __fp16;

  // Lanes start at zero; the bias is added only in finish.
  static Vec zero() { return vdup_n_f16(0); }
  static Scales4 load4(const __fp16* a) { return loadUnalignedF16x4(a); }
  // Four element-wise fp16 products of the given scales with four scales read from w, each rounded
  // once.
  static Scales4 scales4(Scales4 a, const __fp16* w) { return vmul_f16(a, loadUnalignedF16x4(w)); }
  template <int L>
  static Scale lane(Scales4 s) { return vget_lane_f16(s, L); }
  // Single-scale form, rounded like one lane of scales4.
  static Scale scale1(__fp16 a, __fp16 w) { return vmulh_f16(a, w); }
  // Saturates four lane sums to int16, converts them to fp16, and adds them times s with one fused
  // multiply-add per lane.
  static void add(Vec& acc, int32x4_t lanes, Scale s) { acc = vfma_n_f16(acc, vcvt_f16_s16(vqmovn_s32(lanes)), s); }
  static Out finish(Vec a, Out bias) {
    const float32x4_t l = vcvt_f32_f16(a);
    // A fixed summation order keeps the result independent of how the lanes were produced.
    const float y = ((vgetq_lane_f32(l, 0) + vgetq_lane_f32(l, 1)) + vgetq_lane_f32(l, 2)) + vgetq_lane_f32(l, 3);
    // The sum is rounded to fp16 before the bias is added. An fp32 sum of two fp16 values, rounded
    // to fp16, equals their fp16 sum, so this matches an fp16 addition.
    return static_cast<__fp16>(static_cast<float>(bias) + static_cast<float>(static_cast<__fp16>(y)));
  }
};

}  // namespace

namespace q4fp16 {

// Both instruction-set variants instantiate the same frames with the same leaf types and differ
// only in the block-product type: WideningProduct here, SdotProduct in the Dot variants.
void layout2Neon(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout2<WideningProduct, Fp16Tile>(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
}

void layout0Neon(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                 const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout0Frame<WideningProduct, Fp16Accumulator>(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

void layout2Dot(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout2<SdotProduct, Fp16Tile>(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
}

void layout0Dot(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  layout0Frame<SdotProduct, Fp16Accumulator>(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

}  // namespace q4fp16

// The CPU check runs on every call and picks the dot-product kernel when the core reports those
// instructions.
void linearQ4Layout2Fp16(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                         const uint8_t* w, const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  (cpuHasDotProd() ? q4fp16::layout2Dot : q4fp16::layout2Neon)(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out,
                                                               threads);
}

void linearQ4Layout0Fp16(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                         const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads) {
  (cpuHasDotProd() ? q4fp16::layout0Dot : q4fp16::layout0Neon)(q, q_scales, t, K, N, w, w_scales, bias, out, threads);
}

void linearQ4Layout2RowsFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const __fp16* bias, int8_t* q, __fp16* q_scales, __fp16* out, int threads) {
  // The frame fills q and q_scales with quantizeRowsInt8Fp16 before calling the lambda for each
  // block of tokens starting at t0. The lambda reads those shared buffers, so it depends on that
  // order.
  layout2RowsFrame(x, T, K, q, q_scales, threads, quantizeRowsInt8Fp16, [&](int t0, int tokens) {
    linearQ4Layout2Fp16(q, q_scales, t0, tokens, K, N, w, w_scales, bias, out, threads);
  });
}

void linearQ4Layout0RowsFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const __fp16* bias, int8_t* q, __fp16* q_scales, __fp16* out, int threads) {
  // Per the header, layout 0 quantises and computes only the last row, with the lambda receiving
  // its index t.
  layout0RowsFrame(x, T, K, q, q_scales, quantizeRowsInt8Fp16,
                   [&](int t) { linearQ4Layout0Fp16(q, q_scales, t, K, N, w, w_scales, bias, out, threads); });
}

}  // namespace nolkllm
