// Scalar models of pooling and the channel reductions on natural NCHW data (dims [N, C, H, W]), in
// double precision, written from the operators' definitions and sharing no code with the engine.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace nolkref {

// One axis of a pooling window: the output size and the pad before it. Framework ids: 0 tensorflow,
// 1 caffe, 2 pytorch, 3 onnx, 4 tflite.
struct PoolAxis {
  int out;
  int pad_before;
};

inline PoolAxis poolAxisReference(int framework, bool same, int in, int kernel, int stride, int before, int after) {
  const int total = before + after;
  if (framework == 1 || framework == 2 || framework == 3) {
    // The odd pad goes before the data for pytorch and onnx, after it for caffe.
    const int first = framework == 1 ? total / 2 : (total + 1) / 2;
    return {(in + total - kernel) / stride + 1, first};
  }
  const double span = same ? in : in + 1 - kernel;
  return {static_cast<int>(std::ceil(span / stride)), before};
}

// Max (`max`) or average pooling of every channel; padded taps are skipped by the maximum, count as
// zeros in the sum and count in the divisor unless `inside_divisor`.
inline std::vector<double> poolReference(const std::vector<float>& x, const std::vector<int>& d, bool max,
                                         bool inside_divisor, int kh, int kw, int sh, int sw, PoolAxis rows,
                                         PoolAxis cols) {
  std::vector<double> y;
  for (int n = 0; n < d[0]; ++n)
    for (int c = 0; c < d[1]; ++c)
      for (int oy = 0; oy < rows.out; ++oy)
        for (int ox = 0; ox < cols.out; ++ox) {
          double best = -std::numeric_limits<double>::infinity(), sum = 0;
          int inside = 0;
          for (int ky = 0; ky < kh; ++ky)
            for (int kx = 0; kx < kw; ++kx) {
              const int iy = oy * sh - rows.pad_before + ky, ix = ox * sw - cols.pad_before + kx;
              if (iy < 0 || iy >= d[2] || ix < 0 || ix >= d[3]) continue;
              const double v = x[((static_cast<size_t>(n) * d[1] + c) * d[2] + iy) * d[3] + ix];
              best = std::max(best, v);
              sum += v;
              ++inside;
            }
          y.push_back(max ? best : sum / (inside_divisor ? inside : kh * kw));
        }
  return y;
}

// Softmax over `count` values at x[first + i * step].
inline void softmaxReference(const std::vector<float>& x, std::vector<double>& y, size_t first, size_t count,
                             size_t step) {
  double max = -std::numeric_limits<double>::infinity(), sum = 0;
  for (size_t i = 0; i < count; ++i) max = std::max(max, static_cast<double>(x[first + i * step]));
  for (size_t i = 0; i < count; ++i) sum += std::exp(x[first + i * step] - max);
  for (size_t i = 0; i < count; ++i) y[first + i * step] = std::exp(x[first + i * step] - max) / sum;
}

}  // namespace nolkref
