// Integer models of the 8-bit arithmetic, written from the definitions in plain int64 (and 128-bit
// products) and sharing no code with the engine: every 8-bit kernel and leaf test compares against these
// bit for bit.
#pragma once

#include <cstdint>

namespace nolkref {

// real ~ multiplier * 2^(exponent - 31): |real| normalised into [0.5, 1) by halving or doubling, then
// m * 2^31 rounded to nearest with halves away from zero; 2^31 becomes 2^30 with the exponent one higher;
// an exponent below -31, a zero and a non-finite value give (0, 0).
struct Multiplier {
  int64_t multiplier;
  int64_t exponent;
};
Multiplier quantizeMultiplier(double real);

// One accumulator to its output value: x = int32 wrap of acc + bias; a negative shift s scales x by
// 2^min(-s, 32) saturating to int32; y = floor((2 x M + 2^31) / 2^32) saturated to int32; y divided by
// 2^max(s, 0) to nearest with ties away from zero (on the magnitude); plus zo; clamped to [lo, hi].
int64_t requantize(int64_t acc, int64_t bias, int64_t multiplier, int64_t shift, int64_t zero_point, int64_t lo,
                   int64_t hi);

inline int64_t requantizeInt8(int64_t acc, int64_t bias, int64_t multiplier, int64_t shift, int64_t zero_point) {
  return requantize(acc, bias, multiplier, shift, zero_point, -128, 127);
}
inline int64_t requantizeUInt8(int64_t acc, int64_t bias, int64_t multiplier, int64_t shift, int64_t zero_point) {
  return requantize(acc, bias, multiplier, shift, zero_point, 0, 255);
}

// Byte offset of element (n, c, y, x) of an N x C x H x W tensor in NC8HW8.
int64_t nc8hw8Offset(int64_t n, int64_t c, int64_t y, int64_t x, int64_t C, int64_t H, int64_t W);

}  // namespace nolkref
