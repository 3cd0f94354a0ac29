// The weight copies the uint8 convolution reads, made once from the model's NC8HW8 weights (64-byte
// blocks [out block][in block][kh][kw], byte 8i + o): the raw bytes with every padding entry set to the
// weight zero point, so padding channels add (a - zi)(zw - zw) = 0 to every sum, and their re-centred
// form w' = w XOR 0x80 that the row and window kernels multiply (packed with the int8 weight helpers).
#pragma once

#include <cstdint>
#include <vector>

#include "inference/runtime/cpu/arm/int8/conv_int8_weights.h"

namespace nolkllm {

// Entries of input channel 8 * ib + i >= in_channels or output channel 8 * ob + o >= out_channels hold
// `weight_zero_point`; the rest are the model's bytes.
std::vector<uint8_t> weightsPaddedWithZeroPoint(const uint8_t* weights, const Int8ConvShape& s, int64_t out_channels,
                                                int64_t in_channels, uint8_t weight_zero_point);

// z1_mla_q2_add_bias_: bias[c] + (128 - zi) * (sum of channel c's re-centred weights) + constant, wrapping,
// for the 8 * out_blocks channels.
std::vector<int32_t> uint8ChannelTerms(const std::vector<int8_t>& recentred, const Int8ConvShape& s,
                                       const int32_t* bias, int32_t input_zero_point, int32_t constant);

}  // namespace nolkllm
