// Double-precision models of the fp32 NC4HW4 GEMM and direct-convolution arithmetic, written from the
// documented index formulas and sharing no code with the kernels. Each output lane comes with the sum of
// the magnitudes of its terms, which bounds what fp32 rounding may change.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace nolkref {

struct DoubleSum {
  double value = 0;
  double magnitude = 0;  // sum of |term|
  int64_t terms = 0;
};

// Whether an fp32 result is the exact sum up to the rounding of `terms` fp32 additions in any order.
bool withinFp32Rounding(float got, const DoubleSum& exact);

// Outputs [ocB][pixels][4] of the GEMM kernels: pixel p of input block b at src + b*srcBlockStride + 4p;
// output block j's weight blocks start at weights + j*(16*icB + wSkip).
std::vector<DoubleSum> gemmNC4HW4(const float* src, const float* weights, int64_t icB, int64_t ocB, int64_t pixels,
                                  int64_t srcBlockStride, int64_t wSkip);

// A window: tap (b, r, c) reads the pixel at b*srcBlockStride + r*srcRowStride + c*srcColStride and the
// weight block at b*weightBlockStride + r*weightRowStride + 16c (all in floats).
struct ConvWindow {
  int64_t icB, rows, cols;
  int64_t srcBlockStride, srcRowStride, srcColStride;
  int64_t weightBlockStride, weightRowStride;
};

// The 4 output lanes of one pixel over the window at src.
std::array<DoubleSum, 4> convPixelNC4HW4(const float* src, const float* weights, const ConvWindow& w);

// One depthwise pixel, lane l of the input times lane l of the weights: tap (r, c) of a rows x cols
// window reads the pixel at src + r*srcRowStride + c*srcColStride and the 4 weights at weights +
// r*weightRowStride + 4c.
std::array<DoubleSum, 4> depthwisePixelNC4HW4(const float* src, const float* weights, int64_t rows, int64_t cols,
                                              int64_t srcRowStride, int64_t srcColStride, int64_t weightRowStride);

}  // namespace nolkref
