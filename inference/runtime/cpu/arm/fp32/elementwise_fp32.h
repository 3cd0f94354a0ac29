// Per-channel and element-wise kernels over NC4HW4 data: `channelBlocks` consecutive blocks of
// `planeSize` pixels of 4 floats, per-channel arrays holding 4 floats per block (lane l of block b at
// 4b + l). Every kernel may write in place (dst equal to its input).
#pragma once

#include <cstddef>

namespace nolkllm {

// y = x * scale + bias (a multiply, then an add), then nothing, ReLU or ReLU6.
void scaleBiasFp32ForNC4HW4(float* dst, const float* src, const float* bias, const float* scale, size_t planeSize,
                            size_t channelBlocks);
void scaleBiasReluFp32ForNC4HW4(float* dst, const float* src, const float* bias, const float* scale,
                                size_t planeSize, size_t channelBlocks);
void scaleBiasRelu6Fp32ForNC4HW4(float* dst, const float* src, const float* bias, const float* scale,
                                 size_t planeSize, size_t channelBlocks);

// t = x * scale, then t, max(t, 0), (min(max(t + 3, 0), 6) / 6) * t or min(max(t + 3, 0), 6) / 6.
// The scale comes before the source.
void scaleFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize, size_t channelBlocks);
void scaleReluFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize,
                            size_t channelBlocks);
void scaleHardSwishFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize,
                                 size_t channelBlocks);
void scaleHardSigmoidFp32ForNC4HW4(float* dst, const float* scale, const float* src, size_t planeSize,
                                   size_t channelBlocks);

// y = x <= 0 ? x * slope : x: a negative zero takes the product, a NaN stays NaN.
void preluFp32ForNC4HW4(float* dst, const float* src, const float* slope, size_t planeSize, size_t channelBlocks);

// `height` rows of `width` pixels; row r of dst, a and b starts r times its stride (in floats) from the
// pointer. A whole tensor is one row with strides 0.
void addFp32ForNC4HW4(float* dst, const float* a, const float* b, size_t width, size_t dstStride, size_t aStride,
                      size_t bStride, size_t height);
void addReluFp32ForNC4HW4(float* dst, const float* a, const float* b, size_t width, size_t dstStride,
                          size_t aStride, size_t bStride, size_t height);

}  // namespace nolkllm
