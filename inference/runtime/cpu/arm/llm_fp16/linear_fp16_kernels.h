// Arithmetic of the fp16 linear layer: T token rows of K fp16 inputs times N output channels, fp16
// outputs. Every function here uses half-precision vector arithmetic: call it only when
// cpuHasFp16Arith() (base/utils/cpu_features.h) is true. Rounding to fp16 is to nearest, ties to even.
//
// Two paths:
//  - int8 activations (compute type 6): rows quantised to int8 in blocks of 32 with an fp16 scale, then
//    multiplied with 4-bit weights of layout 0 or 2 (as in llm_fp32/linear_fp32_kernels.h) by exact
//    integer block products (dot-product instructions when the core has them, else plain NEON, same bits);
//    each block sum is saturated to int16, converted to fp16 and accumulated by fp16 fused multiply-add.
//  - fp16 activations (compute type 2): weights widened to fp16 block by block and multiplied by fp16
//    fused multiply-adds into 8-lane fp16 accumulators. Weight rows by output channel c:
//      4-bit "quad" rows: K/2 bytes at c*K/2; block b is 16 bytes at 16b, byte j (j < 8) holding inputs
//        32b+4j (low nibble) and 32b+4j+1 (high), byte 8+j inputs 32b+4j+2 and 32b+4j+3; value v - 8;
//      int8 four-plane rows: K bytes at c*K; byte 32b + 8m + j holds input 32b + 4j + m;
//      fp16 rows: K values at c*K in input order, no scales;
//    scales of the 4-bit and int8 rows: fp16 [N][K/32].
//
// Output row t is at out + t*N. Loops are OpenMP parallel with `threads` threads (static schedule).
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/arm/llm_fp32/linear_fp32_kernels.h"

namespace nolkllm {

// Quantises rows first_row..first_row+rows-1 of x (row stride K), block by block: m = max|x|,
// d = fp16(m / 127) stored at scales[t*(K/32) + b]; r = fp16(1 / d) from double (0 when d is 0);
// q = fp16(x * r) rounded to an integer (ties to even, infinities saturate, NaN gives 0) and saturated
// to -128..127, stored at q[t*K + 32b] in the given order. Parallel over rows, min(rows, threads) threads.
void quantizeRowsInt8Fp16(const __fp16* x, int first_row, int rows, int K, Int8BlockOrder order, int8_t* q,
                          __fp16* scales, int threads);

// Layout-2 kernel for `tokens` (1 or 4) rows from t0 (natural-order activations): per (token, channel)
// an fp16 accumulator starts at the bias and takes, block by block, fma(S, D): D the int16-saturated
// block sum in fp16, S = fp16(activation scale * weight scale). Needs N % 8 == 0.
void linearQ4Layout2Fp16(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                         const uint8_t* w, const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads);

// Layout-0 kernel for row t (evens-then-odds activations): per channel four fp16 lanes of 8 inputs take
// fma(s, partial) per block, s = fp16(activation scale * weight scale); the lanes are summed in fp32 as
// ((l0 + l1) + l2) + l3, rounded to fp16, and added to the bias in fp16. Needs N % 4 == 0.
void linearQ4Layout0Fp16(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                         const __fp16* w_scales, const __fp16* bias, __fp16* out, int threads);

// The int8-activation path for all T rows. Layout 2: quantise every row, 4-row blocks, then single rows.
// Layout 0: only the last row is quantised and computed (rows 0..T-2 are left as they are). q and
// q_scales are the layer's scratch (T*K bytes, T*K/32 scales).
void linearQ4Layout2RowsFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const __fp16* bias, int8_t* q, __fp16* q_scales, __fp16* out, int threads);
void linearQ4Layout0RowsFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const __fp16* bias, int8_t* q, __fp16* q_scales, __fp16* out, int threads);

// The fp16-activation path for all T rows: whole blocks of 4 rows (each weight block widened once for the
// four), then single rows; parallel over groups of 4 channels. Per (row, channel) the 8 fp16 lanes are
// summed in fp32 from lane 0 to lane 7, rounded to fp16 and added to the bias in fp16. Whole blocks of 32
// inputs only, except for fp16 weights, whose last K % 32 inputs form a zero-padded block. Needs N % 4 == 0.
void linearQ4QuadFp16(const __fp16* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                      const __fp16* bias, __fp16* out, int threads);
void linearInt8PlanesFp16(const __fp16* x, int T, int K, int N, const int8_t* w, const __fp16* w_scales,
                          const __fp16* bias, __fp16* out, int threads);
void linearFp16RowsFp16(const __fp16* x, int T, int K, int N, const __fp16* w, const __fp16* bias,
                        __fp16* out, int threads);

// Replaces each of the T*N fp16 outputs by table[its bit pattern] (a 65,536-entry activation table of the
// weights file). Parallel over rows, min(T, threads) threads.
void activationTableFp16(__fp16* y, int T, int N, const __fp16* table, int threads);

}  // namespace nolkllm
