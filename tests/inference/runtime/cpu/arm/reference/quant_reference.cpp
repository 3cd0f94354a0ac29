/*
 * Provides the fixed-point core that the 8-bit references share. quantizeMultiplier turns a real
 * scale into a 31-bit multiplier and exponent. requantize applies that pair to an accumulator with
 * int32 wrap and saturation steps and __int128 intermediates, then shifts, offsets and clamps.
 * nc8hw8Offset locates elements in the 8-channel blocked layout.
 */
#include "reference/quant_reference.h"

#include <cmath>

namespace nolkref {

namespace {

constexpr int64_t kInt32Min = -2147483648LL;
constexpr int64_t kInt32Max = 2147483647LL;

int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int64_t saturateInt32(__int128 v) {
  return static_cast<int64_t>(v > kInt32Max ? kInt32Max : (v < kInt32Min ? kInt32Min : v));
}

int64_t wrapInt32(int64_t v) {
  const uint64_t low = static_cast<uint64_t>(v) & 0xffffffffULL;
  // Keeps the low 32 bits as two's complement. Example: 2^31 maps to -2^31.
  return low >= 0x80000000ULL ? static_cast<int64_t>(low) - 0x100000000LL : static_cast<int64_t>(low);
}

}  // namespace

Multiplier quantizeMultiplier(double real) {
  if (real == 0.0 || std::isnan(real) || std::isinf(real)) return {0, 0};
  const bool negative = real < 0.0;
  double m = negative ? -real : real;
  int64_t e = 0;
  while (m >= 1.0) {
    m *= 0.5;
    ++e;
  }
  while (m < 0.5) {
    m *= 2.0;
    --e;
  }
  // m * 2^31 has at most 22 fraction bits here, so adding 0.5 is exact.
  int64_t q = static_cast<int64_t>(std::floor(m * 2147483648.0 + 0.5));
  // Rounding can carry m up to exactly 2^31, which would not fit in int32. The value is therefore
  // renormalised to 2^30 with the exponent raised by one.
  if (q == 2147483648LL) {
    q = 1073741824LL;
    ++e;
  }
  if (e < -31) return {0, 0};
  return {negative ? -q : q, e};
}

int64_t requantize(int64_t acc, int64_t bias, int64_t multiplier, int64_t shift, int64_t zero_point, int64_t lo,
                   int64_t hi) {
  int64_t x = wrapInt32(acc + bias);
  if (shift < 0) {
    const int64_t left = -shift < 32 ? -shift : 32;
    // Left shifts stop at 32, which already saturates any nonzero x.
    x = saturateInt32(static_cast<__int128>(x) * (static_cast<__int128>(1) << left));
  }
  // Adding 2^31 and then taking the floor of the division by 2^32 rounds x*M/2^31 to nearest, with
  // halves going up.
  const __int128 doubled = static_cast<__int128>(2) * x * multiplier + (static_cast<__int128>(1) << 31);
  // Floor division by 2^32 of a possibly negative 128-bit value.
  __int128 y = doubled / (static_cast<__int128>(1) << 32);
  if (doubled < 0 && y * (static_cast<__int128>(1) << 32) != doubled) --y;
  int64_t r = saturateInt32(y);
  // |r| < 2^31, so any shift beyond 40 gives 0 as 40 does.
  const int64_t right = shift > 0 ? (shift < 40 ? shift : 40) : 0;
  if (right > 0) {
    const int64_t magnitude = r < 0 ? -r : r;
    // Rounds the magnitude, so ties go away from zero. Example: r = -6 and right = 2 give -(6 + 2)
    // >> 2 = -2.
    const int64_t rounded = (magnitude + (int64_t{1} << (right - 1))) >> right;
    r = r < 0 ? -rounded : rounded;
  }
  return clampTo(r + zero_point, lo, hi);
}

int64_t nc8hw8Offset(int64_t n, int64_t c, int64_t y, int64_t x, int64_t C, int64_t H, int64_t W) {
  const int64_t blocks = (C + 7) / 8;
  // Channels are padded to whole blocks of 8. Example: C = 10 gives 2 blocks, and c = 9 sits in
  // block 1, lane 1.
  return n * blocks * H * W * 8 + (c / 8) * H * W * 8 + y * W * 8 + x * 8 + c % 8;
}

}  // namespace nolkref
