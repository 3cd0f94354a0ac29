// The int8 NC8HW8 micro-kernels, hand-written in assembly (one .S file each, symbols hidden inside the
// library). Each produces the 8 channels of one output block for one, two or eight pixels (depthwise: four per step): int32 sums
// requantised per channel (multipliers, shifts and biases are 8 int32 each; multipliers 0..2^31-1) into
// int8. Counts and
// strides are 64-bit, strides in bytes; a zero point is read from the low 8 (input) or 16 (output) bits
// of its argument. The kernels read only the bytes described and write exactly their 8, 16 or 64 bytes.
// The *Sdot* kernels use the dot-product instructions: call them only where cpuHasDotProd().
#pragma once

#include <cstdint>

extern "C" {

// GEMM over packed weights: per 16-deep step 128 bytes, byte 16*o + k = weight of output channel o for
// depth position 16*step + k. depth is a positive multiple of 16; bias is the folded bias (the input
// zero point already taken out). rows[0] (and rows[1] for 2x8) are depth raw input bytes; 2x8 writes
// row 0's 8 bytes, then row 1's. The plain kernels add two products per 16-bit lane without wrapping.
void gemmInt8ForNC8HW8_1x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, int8_t* dst,
                           int32_t outputZeroPoint, const int32_t* multipliers, const int32_t* shifts,
                           const int32_t* bias);
void gemmInt8SdotForNC8HW8_1x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, int8_t* dst,
                               int32_t outputZeroPoint, const int32_t* multipliers, const int32_t* shifts,
                               const int32_t* bias);
void gemmInt8ForNC8HW8_2x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, int8_t* dst,
                           int32_t outputZeroPoint, const int32_t* multipliers, const int32_t* shifts,
                           const int32_t* bias);
void gemmInt8SdotForNC8HW8_2x8(int64_t depth, const int8_t* const* rows, const int8_t* weights, int8_t* dst,
                               int32_t outputZeroPoint, const int32_t* multipliers, const int32_t* shifts,
                               const int32_t* bias);

// Eight pixels: per 8-deep step the tile holds 64 bytes, byte 8*p + i = input channel i of pixel p, and
// the weights 64 bytes, byte 8*i + o; floor(depth / 8) steps (a remainder is not read). dst byte
// 8*p + o. The input zero point is subtracted from every input byte (16 x 16 -> 32 products); bias is
// the raw bias.
void gemmInt8ForNC8HW8Tile8x8(const int32_t* multipliers, const int32_t* shifts, int64_t depth, const int8_t* tile,
                              const int8_t* weights, int8_t* dst, const int32_t* bias, int32_t inputZeroPoint,
                              int32_t outputZeroPoint);
// The dot-product tile: the same tile and dst, but the weights in dot-tile order (per 8-deep step four
// 16-byte groups: output channels 0-3 and 4-7 of input channels 0-3, then of 4-7; within a group byte
// 4*(o % 4) + i % 4) and the folded bias (the input zero point's term already subtracted), so raw input
// bytes are multiplied.
void gemmInt8SdotForNC8HW8Tile8x8(const int32_t* multipliers, const int32_t* shifts, int64_t depth,
                                  const int8_t* tile, const int8_t* dotWeights, int8_t* dst,
                                  const int32_t* foldedBias, int32_t outputZeroPoint);
// The dot-product tile for outBlocks (>= 1) output blocks in one call, the tile read from the image:
// input block b of the 8 pixels is the 64 bytes at src + b*srcBlockStride (inBlocks >= 1), output block
// ob takes the 64 dot-tile weight bytes per input block from dotWeights + 64*inBlocks*ob, the 8
// multipliers, shifts and folded biases at 8*ob, and writes its 64 bytes at dst + ob*dstBlockStride.
// Every shift must lie in 1..128 (rightShiftsOnly).
void gemmInt8SdotForNC8HW8Tile8x8Blocks(const int32_t* multipliers, const int32_t* shifts, int64_t inBlocks,
                                        const int8_t* src, const int8_t* dotWeights, int8_t* dst,
                                        const int32_t* foldedBias, int32_t outputZeroPoint, int64_t outBlocks,
                                        int64_t srcBlockStride, int64_t dstBlockStride);
// A run of `pixels` (8, or 4 when it is 4) adjacent output pixels over full windows of raw input bytes,
// by the dot-product tile: tap (block b, row r, column c) of pixel p reads the 8 bytes at src + 8p +
// b*srcBlockStride + r*srcRowStride + c*srcColStride and the 64 dot-tile-order weight bytes at
// dotWeights + 64*((b*kernelRows + r)*kernelCols + c); the folded bias; output pixel p at dst + 8p.
void convInt8SdotForNC8HW8Tile(const int32_t* multipliers, const int32_t* shifts, int64_t pixels, const int8_t* src,
                               const int8_t* dotWeights, int8_t* dst, const int32_t* foldedBias,
                               int32_t outputZeroPoint, int64_t icB, int64_t srcBlockStride, int64_t kernelRows,
                               int64_t kernelCols, int64_t srcRowStride, int64_t srcColStride);
// Its plain twin: the same arguments and results, two products per 16-bit lane (exact for every byte).
void convInt8ForNC8HW8Tile(const int32_t* multipliers, const int32_t* shifts, int64_t pixels, const int8_t* src,
                           const int8_t* dotWeights, int8_t* dst, const int32_t* foldedBias, int32_t outputZeroPoint,
                           int64_t icB, int64_t srcBlockStride, int64_t kernelRows, int64_t kernelCols,
                           int64_t srcRowStride, int64_t srcColStride);

// One output pixel over a clipped window: tap (block b, row r, column c) reads the 8 input bytes at
// src + b*srcBlockStride + r*srcRowStride + c*srcTapStride, minus the input zero point, and the 64
// input-major weight bytes (byte 8*i + o) at weights + b*weightBlockStride + r*weightRowStride + c*64.
// Sums start at the raw bias; a window without rows or columns gives the requantised bias.
void convWindowZpInt8ForNC8HW8_1x8(int8_t* dst, const int8_t* src, const int8_t* weights, const int32_t* bias,
                                   int32_t inputZeroPoint, int32_t outputZeroPoint, int64_t inBlocks,
                                   int64_t srcBlockStride, int64_t weightBlockStride, int64_t weightRowStride,
                                   int64_t rows, int64_t cols, int64_t srcRowStride, int64_t srcTapStride,
                                   const int32_t* multipliers, const int32_t* shifts);

// One output pixel over a full window of raw input bytes with output-major weights (byte 8*o + i) and the
// folded bias; taps are addressed as above with rows = kh and cols = kw.
void convWindowInt8ForNC8HW8_1x8(int8_t* dst, const int8_t* src, const int8_t* weights, const int32_t* bias,
                                 int32_t outputZeroPoint, int64_t inBlocks, int64_t srcBlockStride,
                                 int64_t weightBlockStride, int64_t weightRowStride, int64_t kh, int64_t kw,
                                 int64_t srcRowStride, int64_t srcTapStride, const int32_t* multipliers,
                                 const int32_t* shifts);
void convWindowInt8SdotForNC8HW8_1x8(int8_t* dst, const int8_t* src, const int8_t* weights, const int32_t* bias,
                                     int32_t outputZeroPoint, int64_t inBlocks, int64_t srcBlockStride,
                                     int64_t weightBlockStride, int64_t weightRowStride, int64_t kh, int64_t kw,
                                     int64_t srcRowStride, int64_t srcTapStride, const int32_t* multipliers,
                                     const int32_t* shifts);

// Depthwise: `count` output pixels (steps of 4; below 4 nothing) of one channel block along one output
// row, each over its full kh x kw window, for unit horizontal stride and dilation. Output pixel p's tap
// (ky, kx) reads the 8 input bytes at src + ky*rowStep + (kx + p)*colStep minus the input zero point, and
// the 8 weight bytes (one per channel) at weights + ky*weightRowSize + 8*kx; sums start at the raw bias.
// Each step writes 32 bytes (4 pixels of 8) at dst and moves src on by srcStep. kh or kw 0: nothing.
void depthwiseInt8ForNC8HW8Tile4x8(int8_t* dst, const int8_t* src, const int8_t* weights, const int32_t* bias,
                                   int32_t outputZeroPoint, int32_t inputZeroPoint, int64_t count, int64_t srcStep,
                                   int64_t weightRowSize, int64_t kh, int64_t kw, int64_t rowStep, int64_t colStep,
                                   const int32_t* multipliers, const int32_t* shifts);

// Depthwise 3x3 at horizontal stride 2 (unit dilation): `count` output pixels (steps of 4; below 4
// nothing) of one channel block along one output row. Output pixel p's tap (ky, kx) reads the 8 input
// bytes at src + ky*rowStep + 8*(2p + kx) minus the input zero point, and the 8 weight bytes at
// weights + 8*(3ky + kx); sums start at the raw bias. Each step writes 32 bytes at dst and moves src on
// by 8 input pixels (64 bytes). The weight zero point is not read (int8 weights are symmetric).
void depthwise3x3Stride2Int8ForNC8HW8Tile4x8(int8_t* dst, const int8_t* src, const int8_t* weights,
                                             const int32_t* bias, int32_t outputZeroPoint, int32_t inputZeroPoint,
                                             int32_t weightZeroPoint, int64_t count, int64_t rowStep,
                                             const int32_t* multipliers, const int32_t* shifts);

// Depthwise 3x3 at horizontal stride 1 and unit horizontal dilation over a whole plane of one channel
// block: `rows` output rows of `width` pixels, stored one after another at dst. Output pixel (r, p)'s
// tap (ky, kx) reads the 8 input bytes at src + r*inputRowStep + ky*rowStep + 8*(p + kx) minus the
// input zero point; sums start at the raw bias. Every row reads 8*max(width, 4) + 16 bytes of each
// of its kernel rows (a row of at least 4 pixels only its own window; a narrower one 6 pixels). Nothing
// for rows < 1 or width < 1.
void depthwise3x3Int8ForNC8HW8Plane4x8(int8_t* dst, const int8_t* src, const int8_t* weights, const int32_t* bias,
                                       int32_t outputZeroPoint, int32_t inputZeroPoint, int64_t rows, int64_t width,
                                       int64_t rowStep, int64_t inputRowStep, const int32_t* multipliers,
                                       const int32_t* shifts);
}
