/*
 * Computes the 8-bit average pool in int64, using the mean of the window taps inside the input and
 * rounding with floor division.
 */
#include "reference/quant_pool_reference.h"

#include <cstddef>

namespace nolkref {

namespace {

// Rounds toward negative infinity for a positive divisor. Example: -7 and 2 give -3 - 1 = -4.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }

}  // namespace

std::vector<int64_t> averagePool8(const std::vector<int64_t>& input, const PoolGeometry& g) {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(g.N * g.C * g.OH * g.OW));
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t c = 0; c < g.C; ++c)
      for (int64_t oy = 0; oy < g.OH; ++oy)
        for (int64_t ox = 0; ox < g.OW; ++ox) {
          int64_t sum = 0, count = 0;
          for (int64_t ky = 0; ky < g.KH; ++ky)
            for (int64_t kx = 0; kx < g.KW; ++kx) {
              const int64_t iy = oy * g.stride_h - g.pad_top + ky, ix = ox * g.stride_w - g.pad_left + kx;
              if (iy < 0 || iy >= g.H || ix < 0 || ix >= g.W) continue;
              sum += input[static_cast<size_t>(((n * g.C + c) * g.H + iy) * g.W + ix)];
              ++count;
            }
          // Example: sum -5, count 2 gives floorDiv(-4, 2) = -2, so -2.5 rounds up.
          out.push_back(count == 0 ? 0 : floorDiv(sum + count / 2, count));
        }
  return out;
}

}  // namespace nolkref
