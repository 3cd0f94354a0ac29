// An 8-bit convolution in NCHW, in int64 from the definition: each output is the requantisation (see
// quant_reference.h) of its channel's bias plus the sum of (input - zi) * (weight - zw) over the window
// taps that fall inside the input; taps outside count as the input zero point, so they add nothing.
// Grouped and depthwise (groups = C) convolutions included; dilation honoured.
#pragma once

#include <cstdint>
#include <vector>

namespace nolkref {

struct ConvGeometry {
  int64_t N, C, H, W;  // input
  int64_t O, KH, KW;   // output channels and kernel
  int64_t OH, OW;      // output size
  int64_t stride_h = 1, stride_w = 1;
  int64_t pad_top = 0, pad_left = 0;
  int64_t dilation_h = 1, dilation_w = 1;
  int64_t groups = 1;
};

struct ConvQuant {
  int64_t input_zero_point = 0, weight_zero_point = 0, output_zero_point = 0;
  int64_t lo = -128, hi = 127;  // the output type's range
  // Per output channel; one entry serves every channel, and an empty bias reads as zeros.
  std::vector<int64_t> bias, multipliers, shifts;
};

// input: N x C x H x W; weights: O x (C / groups) x KH x KW; result: N x O x OH x OW.
std::vector<int64_t> conv2d(const std::vector<int64_t>& input, const std::vector<int64_t>& weights,
                            const ConvGeometry& g, const ConvQuant& q);

}  // namespace nolkref
