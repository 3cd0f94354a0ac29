/*
 * Computes each output of a grouped, strided, dilated 2-D convolution in double by visiting every
 * kernel tap of the output channel's group and skipping taps that fall in the zero padding. Next
 * to the signed sum it keeps the sum of absolute term values, bias included, in a parallel array
 * indexed the same way.
 */
#include "reference/conv2d_reference.h"

#include <cmath>
#include <cstddef>

namespace nolkref {

Conv2dResult conv2dReference(const std::vector<float>& input, const std::vector<float>& weights,
                             const std::vector<float>& bias, const Conv2dShape& s) {
  Conv2dResult r;
  const size_t outputs = static_cast<size_t>(s.n) * s.o * s.out_h * s.out_w;
  r.value.assign(outputs, 0.0);
  r.magnitude.assign(outputs, 0.0);
  // Assumes c and o divide by groups. Example: c = 8, o = 4, groups = 2 gives group_in = 4 and
  // group_out = 2.
  const int group_in = s.c / s.groups, group_out = s.o / s.groups;
  for (int n = 0; n < s.n; ++n)
    for (int o = 0; o < s.o; ++o)
      for (int y = 0; y < s.out_h; ++y)
        for (int x = 0; x < s.out_w; ++x) {
          double sum = bias.empty() ? 0.0 : bias[o];
          double mag = std::fabs(sum);
          for (int c = 0; c < group_in; ++c)
            for (int ky = 0; ky < s.kh; ++ky)
              for (int kx = 0; kx < s.kw; ++kx) {
                // Input row for a tap, e.g. y = 2, sh = 2, pad_top = 1, ky = 1, dh = 2 gives iy =
                // 5.
                const int iy = y * s.sh - s.pad_top + ky * s.dh;
                const int ix = x * s.sw - s.pad_left + kx * s.dw;
                if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w) continue;
                // With the example above, output channel 3 is in group 3 / 2 = 1 and reads input
                // channels 4..7.
                const size_t channel = static_cast<size_t>(n) * s.c + o / group_out * group_in + c;
                const double term = static_cast<double>(input[(channel * s.h + iy) * s.w + ix]) *
                                    weights[((static_cast<size_t>(o) * group_in + c) * s.kh + ky) * s.kw + kx];
                sum += term;
                mag += std::fabs(term);
              }
          const size_t i = ((static_cast<size_t>(n) * s.o + o) * s.out_h + y) * s.out_w + x;
          r.value[i] = sum;
          r.magnitude[i] = mag;
        }
  return r;
}

}  // namespace nolkref
