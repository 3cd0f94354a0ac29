/*
 * Makes the uint8 convolution's weight copies from the blocked model bytes. One is a raw copy with
 * padding lanes overwritten by the weight zero point. The other is a set of per-channel terms
 * folded from the re-centred weights plus a constant.
 */
#include "inference/runtime/cpu/arm/uint8/conv_uint8_weights.h"

namespace nolkllm {

std::vector<uint8_t> weightsPaddedWithZeroPoint(const uint8_t* weights, const Int8ConvShape& s, int64_t out_channels,
                                                int64_t in_channels, uint8_t weight_zero_point) {
  // Every one of the out_blocks * in_blocks * taps blocks of 64 bytes is copied.
  std::vector<uint8_t> padded(weights, weights + s.out_blocks * s.in_blocks * s.taps * 64);
  for (int64_t ob = 0; ob < s.out_blocks; ++ob) {
    for (int64_t ib = 0; ib < s.in_blocks; ++ib) {
      for (int64_t t = 0; t < s.taps; ++t) {
        uint8_t* tap = padded.data() + ((ob * s.in_blocks + ib) * s.taps + t) * 64;
        for (int i = 0; i < 8; ++i) {
          for (int o = 0; o < 8; ++o) {
            // For example, with in_channels = 5, lanes i = 5..7 of block 0 become zw for every
            // output lane.
            if (8 * ib + i >= in_channels || 8 * ob + o >= out_channels) tap[8 * i + o] = weight_zero_point;
          }
        }
      }
    }
  }
  return padded;
}

std::vector<int32_t> uint8ChannelTerms(const std::vector<int8_t>& recentred, const Int8ConvShape& s,
                                       const int32_t* bias, int32_t input_zero_point, int32_t constant) {
  // The int8 fold subtracts zi * sum; folding -(128 - zi) adds (128 - zi) * sum.
  std::vector<int32_t> terms = foldInputZeroPoint(recentred.data(), s, bias, input_zero_point - 128);
  // The addition is done in uint32 so that it wraps instead of overflowing a signed value.
  for (int32_t& t : terms) t = static_cast<int32_t>(static_cast<uint32_t>(t) + static_cast<uint32_t>(constant));
  return terms;
}

}  // namespace nolkllm
