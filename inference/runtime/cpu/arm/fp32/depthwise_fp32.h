// The depthwise fp32 kernels over NC4HW4 pixels (NEON intrinsics): each of the 4 lanes of a pixel is one
// channel, convolved with its own lane of the weights. A tap's weights are 4 floats (one per channel of
// the block); every stride is in floats. Both kernels add a pixel's taps in the same order (kernel row,
// then tap, one fused multiply-add each from 0), so a pixel gets the same bits from either.
#pragma once

#include <cstdint>

namespace nolkllm {

// One output pixel (4 floats at dst) over a window of kernelHeight rows of kernelWidth taps: tap (r, c)
// reads the input pixel at src + r*rowStep + c*tapStep and the weights at weights + r*weightRowStride +
// 4c. An empty window stores zeros.
void depthwiseWindowFp32ForNC4HW4(float* dst, const float* src, const float* weights, uint64_t kernelWidth,
                                  uint64_t kernelHeight, int64_t weightRowStride, int64_t tapStep, int64_t rowStep);

// A rectangle of height x width output pixels, each over the whole kernel (taps stored row by row, 4
// floats each, from weights). Output row y, pixel x is written at dst + y*dstRowStep + 4x and its tap
// (r, c) reads src + y*srcRowStep + x*pixelStep + r*kernelRowStep + c*tapStep.
void depthwiseRowFp32ForNC4HW4(float* dst, const float* src, const float* weights, int64_t width, int64_t pixelStep,
                               int64_t kernelWidth, int64_t kernelHeight, int64_t tapStep, int64_t kernelRowStep,
                               int64_t height, int64_t srcRowStep, int64_t dstRowStep);

}  // namespace nolkllm
