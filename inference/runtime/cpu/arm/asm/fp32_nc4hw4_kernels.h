// The fp32 micro-kernels over NC4HW4 pixels, hand-written in assembly (one .S file each, symbols hidden
// inside the library). A pixel is 4 floats (one channel block); a weight block is 16 floats w[il*4 + ol],
// input lane il to output lane ol. Every count and stride is in floats, pointers need float alignment
// only, and the kernels read and write nothing outside the ranges described.
#pragma once

#include <cstdint>

extern "C" {

// GEMM weights: output block j starts at weights + j*(16*icB + wSkip), its icB weight blocks in input
// block order. Output block j's pixels are written contiguously at dst + j*dstStride.

// 16 pixels, src packed [icB][16][4].
void gemmFp32ForNC4HW4Tile16(float* dst, const float* src, const float* weights, int64_t icB, int64_t dstStride,
                             int64_t ocB, int64_t wSkip);
// The same, then output block j's bias (4 floats at bias + 4j) added and activation 1 (ReLU) or 2
// (ReLU6) applied; any other code applies none.
void gemmFp32ForNC4HW4Tile16Bias(float* dst, const float* src, const float* weights, int64_t icB, int64_t dstStride,
                                 int64_t ocB, int64_t wSkip, const float* bias, int64_t activation);
// The two above without input lane 3 of any block (nor its weight row): for inputs of at most three
// channels, whose fourth lane is padding.
void gemmFp32ForNC4HW4Tile16Lanes3(float* dst, const float* src, const float* weights, int64_t icB,
                                   int64_t dstStride, int64_t ocB, int64_t wSkip);
void gemmFp32ForNC4HW4Tile16Lanes3Bias(float* dst, const float* src, const float* weights, int64_t icB,
                                       int64_t dstStride, int64_t ocB, int64_t wSkip, const float* bias,
                                       int64_t activation);
// pixelCount pixels, src [icB][pixelCount][4].
void gemmFp32ForNC4HW4(float* dst, const float* src, const float* weights, int64_t icB, int64_t dstStride,
                       int64_t ocB, int64_t pixelCount, int64_t wSkip);
// The same, then bias and activation as gemmFp32ForNC4HW4Tile16Bias applies them.
void gemmFp32ForNC4HW4Bias(float* dst, const float* src, const float* weights, int64_t icB, int64_t dstStride,
                           int64_t ocB, int64_t pixelCount, int64_t wSkip, const float* bias, int64_t activation);
// One pixel, src [icB][4].
void gemmFp32ForNC4HW4Tile1(float* dst, const float* src, const float* weights, int64_t icB, int64_t dstStride,
                            int64_t ocB, int64_t wSkip);

// One output pixel (4 floats at dst) over a window: tap (block b, row r, column c) reads the pixel at
// src + b*srcBlockStride + r*srcRowStride + c*srcColStride and the weight block at
// weights + b*weightBlockStride + r*weightRowStride + c*16. An empty window stores zeros.
void convWindowFp32ForNC4HW4(float* dst, const float* src, const float* weights, int64_t icB, int64_t srcBlockStride,
                             int64_t kernelCols, int64_t kernelRows, int64_t weightRowStride,
                             int64_t weightBlockStride, int64_t srcColStride, int64_t srcRowStride);

// count output pixels written contiguously at dst; pixel p's taps read from src + p*srcPixelStep on, with
// the strides of convWindowFp32ForNC4HW4 and the weight blocks in tap order ((b*kernelRows + r)*kernelCols
// + c)*16.
void convRowFp32ForNC4HW4(float* dst, const float* src, const float* weights, int64_t count, int64_t srcPixelStep,
                          int64_t icB, int64_t srcBlockStride, int64_t kernelCols, int64_t kernelRows,
                          int64_t srcColStride, int64_t srcRowStride);

// The taps of count output pixels gathered for the GEMM kernels: tap (b, r, c) of pixel p, read as by
// convRowFp32ForNC4HW4, is written to tile + (((b*kernelRows + r)*kernelCols + c)*tilePixels + p)*4.
void im2colFp32ForNC4HW4(float* tile, const float* src, int64_t count, int64_t srcPixelStep, int64_t icB,
                         int64_t srcBlockStride, int64_t kernelCols, int64_t kernelRows, int64_t srcColStride,
                         int64_t srcRowStride, int64_t tilePixels);

// A height x width plane of a 3x3 depthwise convolution with stride and dilation 1 over a source that
// holds every tap (a padded copy where the layer pads): lane l of output (y, x), at dst + y*dstRowStep +
// 4x, is bias[l] plus source pixel src + (y + r)*srcRowStep + 4(x + c) times weights[4(3r + c) + l],
// added row by row, left to right. Activation 1 then clamps it below at 0, 2 to [0, 6]; any other
// code leaves it.
void depthwise3x3Fp32ForNC4HW4(float* dst, const float* src, const float* weights, const float* bias, int64_t width,
                               int64_t height, int64_t srcRowStep, int64_t dstRowStep, int64_t activation);
}
