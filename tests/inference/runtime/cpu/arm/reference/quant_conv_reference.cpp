/*
 * Evaluates a quantised 2-D convolution exactly in int64 and then requantizes each output. For
 * every output it sums the zero-point-adjusted products over that output's group and the window
 * taps that fall inside the input. The sum then goes to requantize with that channel's bias,
 * multiplier and shift.
 */
#include "reference/quant_conv_reference.h"

#include <cstddef>

#include "reference/quant_reference.h"

namespace nolkref {

namespace {

int64_t perChannel(const std::vector<int64_t>& v, int64_t o) {
  // An empty vector gives 0, and a single entry serves every channel. Otherwise the vector must
  // hold at least O entries.
  if (v.empty()) return 0;
  return v.size() == 1 ? v[0] : v[static_cast<size_t>(o)];
}

}  // namespace

std::vector<int64_t> conv2d(const std::vector<int64_t>& input, const std::vector<int64_t>& weights,
                            const ConvGeometry& g, const ConvQuant& q) {
  const int64_t in_per_group = g.C / g.groups;
  const int64_t out_per_group = g.O / g.groups;
  std::vector<int64_t> out(static_cast<size_t>(g.N * g.O * g.OH * g.OW));
  for (int64_t n = 0; n < g.N; ++n)
    for (int64_t o = 0; o < g.O; ++o)
      for (int64_t oy = 0; oy < g.OH; ++oy)
        for (int64_t ox = 0; ox < g.OW; ++ox) {
          int64_t acc = 0;
          for (int64_t ci = 0; ci < in_per_group; ++ci) {
            // Example: C = 8, O = 4, groups = 2 give 4 inputs and 2 outputs per group; o = 3 is in
            // group 1 and reads channels 4 to 7.
            const int64_t c = (o / out_per_group) * in_per_group + ci;
            for (int64_t ky = 0; ky < g.KH; ++ky)
              for (int64_t kx = 0; kx < g.KW; ++kx) {
                const int64_t iy = oy * g.stride_h - g.pad_top + ky * g.dilation_h;
                const int64_t ix = ox * g.stride_w - g.pad_left + kx * g.dilation_w;
                // Skipped taps contribute nothing, which matches padding with the input zero
                // point.
                if (iy < 0 || iy >= g.H || ix < 0 || ix >= g.W) continue;
                const int64_t x = input[static_cast<size_t>(((n * g.C + c) * g.H + iy) * g.W + ix)];
                const int64_t w = weights[static_cast<size_t>(((o * in_per_group + ci) * g.KH + ky) * g.KW + kx)];
                acc += (x - q.input_zero_point) * (w - q.weight_zero_point);
              }
          }
          out[static_cast<size_t>(((n * g.O + o) * g.OH + oy) * g.OW + ox)] =
              requantize(acc, perChannel(q.bias, o), perChannel(q.multipliers, o), perChannel(q.shifts, o),
                         q.output_zero_point, q.lo, q.hi);
        }
  return out;
}

}  // namespace nolkref
