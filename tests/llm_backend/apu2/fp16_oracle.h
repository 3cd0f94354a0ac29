// Reference conversions written from the IEEE 754 rules, independent of the compiler's __fp16 support.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace apu2test {

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

inline float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// float -> binary16 bits, round to nearest with ties to even.
inline uint16_t fp16_from_float(float f) {
  const uint32_t u = float_bits(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000);
  const float a = std::fabs(f);
  if (std::isnan(f)) return sign | 0x7E00;
  if (a >= 65520.0f) return sign | 0x7C00;  // 65520 = halfway between 65504 and 2^16 rounds up
  // Scale to an integer count of the destination's last-place units, then round once (ties to even).
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  const int exp16 = std::max(e - 1, -14);  // subnormals share the smallest exponent
  const double units = std::ldexp(static_cast<double>(a), 10 - exp16);
  double r = std::nearbyint(units);  // the host rounds ties to even
  if (r >= 2048.0) {
    // Carried into the next binade.
    return static_cast<uint16_t>(sign | ((exp16 + 16) << 10));
  }
  if (r < 1024.0) return static_cast<uint16_t>(sign | static_cast<uint16_t>(r));  // subnormal or zero
  return static_cast<uint16_t>(sign | ((exp16 + 15) << 10) | (static_cast<uint16_t>(r) - 1024));
}

inline float fp16_to_float(uint16_t h) {
  const int sign = h & 0x8000 ? -1 : 1;
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  if (exp == 0x1F) return mant ? NAN : sign * INFINITY;
  if (exp == 0) return sign * std::ldexp(static_cast<float>(mant), -24);
  return sign * std::ldexp(static_cast<float>(mant + 1024), exp - 25);
}

}  // namespace apu2test
