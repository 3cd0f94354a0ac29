// Double-precision NCHW models of the bilinear and nearest-neighbour resizes, written from their
// definitions (no code shared with the engine). Shapes are [N, C, H, W]; every image is resized.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace nolkref {

// Source coordinate of output index o: o * scale, or (o + 0.5) * scale - 0.5 with half pixels; scale is
// (in - 1) / (out - 1) with align_corners (out > 1), else in / out. The neighbours floor(s) and the next
// one clamp to the axis; a coordinate below 0 takes the first index alone.
inline void bilinearAxis(int in, int out, int o, bool align_corners, bool half_pixel, int& a, int& b, double& f) {
  const double scale = align_corners && out > 1 ? double(in - 1) / double(out - 1) : double(in) / double(out);
  const double s = half_pixel ? (o + 0.5) * scale - 0.5 : o * scale;
  const int s0 = static_cast<int>(std::floor(s));
  f = s < 0 || s0 >= in ? 0.0 : s - s0;
  a = std::min(std::max(s0, 0), in - 1);
  b = std::min(a + 1, in - 1);
}

inline std::vector<double> resizeBilinear(const std::vector<float>& in, const std::vector<int>& dims, int Ho, int Wo,
                                          bool align_corners, bool half_pixel) {
  const int planes = dims[0] * dims[1], H = dims[2], W = dims[3];
  std::vector<double> out;
  for (int p = 0; p < planes; ++p)
    for (int oy = 0; oy < Ho; ++oy)
      for (int ox = 0; ox < Wo; ++ox) {
        int ya, yb, xa, xb;
        double fy, fx;
        bilinearAxis(H, Ho, oy, align_corners, half_pixel, ya, yb, fy);
        bilinearAxis(W, Wo, ox, align_corners, half_pixel, xa, xb, fx);
        auto at = [&](int y, int x) { return double(in[(static_cast<size_t>(p) * H + y) * W + x]); };
        out.push_back((1 - fy) * (1 - fx) * at(ya, xa) + fy * (1 - fx) * at(yb, xa) + (1 - fy) * fx * at(ya, xb) +
                      fy * fx * at(yb, xb));
      }
  return out;
}

// Nearest neighbour per axis: a factor above 1 takes floor(o * in / out), a factor of 1 or less takes
// o * trunc(1 / factor).
inline int nearestIndex(int in, int out, double factor, int o) {
  return factor > 1 ? static_cast<int>(std::floor(o * double(in) / double(out))) : o * static_cast<int>(1 / factor);
}

inline std::vector<double> resizeNearest(const std::vector<float>& in, const std::vector<int>& dims, int Ho, int Wo,
                                         double factor_h, double factor_w) {
  const int planes = dims[0] * dims[1], H = dims[2], W = dims[3];
  std::vector<double> out;
  for (int p = 0; p < planes; ++p)
    for (int oy = 0; oy < Ho; ++oy)
      for (int ox = 0; ox < Wo; ++ox)
        out.push_back(in[(static_cast<size_t>(p) * H + nearestIndex(H, Ho, factor_h, oy)) * W +
                         nearestIndex(W, Wo, factor_w, ox)]);
  return out;
}

}  // namespace nolkref
