/*
 * Builds exact double references for NC4HW4 GEMM, convolution and depthwise pixels. Each output
 * lane accumulates its value, the sum of |term| and a term count through addTap or the depthwise
 * loop. withinFp32Rounding then accepts a kernel's float result against that record.
 */
#include "reference/nc4hw4_fp32_reference.h"

#include <cmath>

namespace nolkref {
namespace {

// out[ol] += w[il*4 + ol] * s[il] over the four input lanes.
void addTap(const float* s, const float* w, DoubleSum* out) {
  for (int ol = 0; ol < 4; ++ol) {
    for (int il = 0; il < 4; ++il) {
      // Each 16-float weight block is stored input-lane-major: w[il*4 + ol] links input lane il to
      // output lane ol.
      const double term = static_cast<double>(w[il * 4 + ol]) * static_cast<double>(s[il]);
      out[ol].value += term;
      out[ol].magnitude += std::fabs(term);
      ++out[ol].terms;
    }
  }
}

}  // namespace

bool withinFp32Rounding(float got, const DoubleSum& exact) {
  // A NaN or infinite result always fails, whatever the bound.
  if (!std::isfinite(got)) return false;
  const double unit = std::ldexp(1.0, -24);
  // The bound is (terms + 1) units of 2^-24 times the magnitude. Example: terms 3 and magnitude 8
  // allow 4 * 8 * 2^-24 = 2^-19.
  const double bound = static_cast<double>(exact.terms + 1) * unit * exact.magnitude;
  return std::fabs(static_cast<double>(got) - exact.value) <= bound;
}

std::vector<DoubleSum> gemmNC4HW4(const float* src, const float* weights, int64_t icB, int64_t ocB, int64_t pixels,
                                  int64_t srcBlockStride, int64_t wSkip) {
  std::vector<DoubleSum> out(static_cast<size_t>(ocB * pixels * 4));
  for (int64_t j = 0; j < ocB; ++j) {
    // Each output block's weights span 16*icB floats plus wSkip floats of gap before the next
    // block.
    const float* wj = weights + j * (16 * icB + wSkip);
    for (int64_t p = 0; p < pixels; ++p) {
      // Outputs are laid out [ocB][pixels][4], so lane l of pixel p in block j sits at (j*pixels +
      // p)*4 + l.
      DoubleSum* o = &out[static_cast<size_t>((j * pixels + p) * 4)];
      for (int64_t b = 0; b < icB; ++b) addTap(src + b * srcBlockStride + 4 * p, wj + 16 * b, o);
    }
  }
  return out;
}

std::array<DoubleSum, 4> convPixelNC4HW4(const float* src, const float* weights, const ConvWindow& w) {
  std::array<DoubleSum, 4> out{};
  for (int64_t b = 0; b < w.icB; ++b) {
    for (int64_t r = 0; r < w.rows; ++r) {
      for (int64_t c = 0; c < w.cols; ++c) {
        addTap(src + b * w.srcBlockStride + r * w.srcRowStride + c * w.srcColStride,
               weights + b * w.weightBlockStride + r * w.weightRowStride + 16 * c, out.data());
      }
    }
  }
  return out;
}

std::array<DoubleSum, 4> depthwisePixelNC4HW4(const float* src, const float* weights, int64_t rows, int64_t cols,
                                              int64_t srcRowStride, int64_t srcColStride, int64_t weightRowStride) {
  std::array<DoubleSum, 4> out{};
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) {
      const float* s = src + r * srcRowStride + c * srcColStride;
      // Depthwise weights hold 4 floats per tap, one per lane, with no cross-lane terms.
      const float* w = weights + r * weightRowStride + 4 * c;
      for (int l = 0; l < 4; ++l) {
        const double term = static_cast<double>(s[l]) * static_cast<double>(w[l]);
        out[l].value += term;
        out[l].magnitude += std::fabs(term);
        ++out[l].terms;
      }
    }
  }
  return out;
}

}  // namespace nolkref
