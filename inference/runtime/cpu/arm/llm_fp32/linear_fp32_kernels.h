// Arithmetic of the fp32 linear layer: T token rows of K fp32 inputs times N output channels.
//
// Weight rows: channel n owns one row of K inputs. Float weights are plain rows (fp32 or fp16). 4-bit
// weights hold v in a nibble and stand for (v - 8) * scale, one fp16 scale per channel and 32-input block:
//   layout 0 (plain rows): channel n at byte n*K/2; block b is 16 bytes at 16b of the row, byte m holding
//     input 32b+2m (low nibble) and 32b+2m+1 (high nibble); scales [N][K/32].
//   layout 2 (8-channel groups): group g at byte 4*g*K; block b is 128 bytes at 128b of the group, byte
//     16v+4c+t holding input 32b+4v+t of channel 8g+c (low nibble) and of channel 8g+4+c (high nibble);
//     scales [N/8][K/32][8].
// The 4-bit kernels multiply the weights with activations quantised to int8 in blocks of 32 (one fp16
// scale each) by 8-bit dot products; they pick the dot-product instructions when the core has them and
// otherwise a plain NEON path that computes the same bits.
//
// Every kernel writes output row t at out + t*N and parallelises its loop with OpenMP over `threads`
// threads (static schedule).
#pragma once

#include <cstdint>

namespace nolkllm {

// Byte order of one quantised 32-value block: natural (byte i = q_i, layout 2) or evens then odds
// (byte j = q_2j, byte 16+j = q_2j+1, layout 0, so byte j meets the low nibble of weight byte j).
enum class Int8BlockOrder { kNatural, kEvensThenOdds };

// Quantises rows first_row..first_row+rows-1 of x (row stride K) block by block: d = max|x| / 127 is
// stored as fp16 at scales[t*(K/32) + b]; q = round-to-even(x * (1/d)) (0 when d is 0), saturated to
// -128..127, at q[t*K + 32b].
// Inputs beyond the last whole block are ignored. Parallel over rows with min(rows, threads) threads.
void quantizeRowsInt8Fp32(const float* x, int first_row, int rows, int K, Int8BlockOrder order,
                          int8_t* q, __fp16* scales, int threads);

// Float weights (w is fp32 or fp16 rows) for all T rows: whole blocks of 4 rows share each weight load
// (one parallel region per block, over channel quads), the remaining rows go one by one (over groups of 8
// channels). Each (row, channel) has a 4-lane accumulator over steps of 8 inputs; products and sums are
// rounded separately (no fused multiply-add); the output is ((l0 + l1) + (l2 + l3)), then the K % 8 tail
// terms in order, then + bias. Any K and N.
void linearFloatFp32(const float* x, int T, int K, int N, const float* w, const float* bias, float* out,
                     int threads);
void linearFloatFp32(const float* x, int T, int K, int N, const __fp16* w, const float* bias, float* out,
                     int threads);

// Layout-2 4-bit kernel for `tokens` (1 or 4) rows starting at t0 of the quantised activations q and
// their scales (as quantizeRowsInt8Fp32 wrote them, natural order). Per (token, channel) the fp32
// accumulator starts at the bias and adds, block by block, S * D: D the exact integer block product,
// S = activation scale * weight scale rounded to fp16. Needs N % 8 == 0, K % 32 == 0.
void linearQ4Layout2Fp32(const int8_t* q, const __fp16* q_scales, int t0, int tokens, int K, int N,
                         const uint8_t* w, const __fp16* w_scales, const float* bias, float* out,
                         int threads);

// Layout-0 4-bit kernel for row t (evens-then-odds activations): per channel four fp32 lanes of 8 inputs
// each add s * (lane sum), s = activation scale * weight scale in fp32; the output is
// ((l0 + l1) + (l2 + l3)) + bias. Needs N % 4 == 0, K % 32 == 0.
void linearQ4Layout0Fp32(const int8_t* q, const __fp16* q_scales, int t, int K, int N, const uint8_t* w,
                         const __fp16* w_scales, const float* bias, float* out, int threads);

// The 4-bit products of the fp32 layer for all T rows, in the engine's order. Layout 2: quantise every
// row, run the 4-row kernel on each whole block of four rows, then the single-row kernel on the rest.
// Layout 0: quantise and compute only the last row (rows 0..T-2 are left as they are). q and q_scales
// are the layer's scratch (T*K bytes, T*K/32 scales).
void linearQ4Layout2RowsFp32(const float* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const float* bias, int8_t* q, __fp16* q_scales, float* out, int threads);
void linearQ4Layout0RowsFp32(const float* x, int T, int K, int N, const uint8_t* w, const __fp16* w_scales,
                             const float* bias, int8_t* q, __fp16* q_scales, float* out, int threads);

// Replaces each of the T*N outputs y by table[bits of fp16(y)] (a 65,536-entry fp16 activation table
// of the weights file, indexed by the fp16 bit pattern). Parallel over rows, min(T, threads) threads.
void activationTableFp32(float* y, int T, int N, const __fp16* table, int threads);

}  // namespace nolkllm
