// Double-precision 2-D convolution over natural NCHW data and OIHW weights, written from the definition
// (zero padding outside the input, dilated taps, channels split into groups), sharing no code with the
// engine. Each output comes with the sum of the magnitudes of its terms, which bounds what fp32
// rounding may change.
#pragma once

#include <vector>

namespace nolkref {

struct Conv2dShape {
  int n, c, h, w;          // input
  int o, kh, kw;           // weights [o, c, kh, kw]
  int sh = 1, sw = 1, dh = 1, dw = 1;
  int pad_top = 0, pad_left = 0;
  int out_h, out_w;
  // Output channel j convolves input channels [g * c / groups, (g + 1) * c / groups) with
  // g = j / (o / groups); depthwise is groups = c = o.
  int groups = 1;
};

struct Conv2dResult {
  std::vector<double> value;      // [n, o, out_h, out_w], before the activation
  std::vector<double> magnitude;  // sum of |term| per output, bias included
};

// `bias` holds o values or is empty.
Conv2dResult conv2dReference(const std::vector<float>& input, const std::vector<float>& weights,
                             const std::vector<float>& bias, const Conv2dShape& s);

}  // namespace nolkref
