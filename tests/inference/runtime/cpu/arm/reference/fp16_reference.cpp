#include "reference/fp16_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace nolkref {

// Products and sums of two fp16 values are exact in double (or lose nothing a single fp16 rounding would
// keep), so converting the double result rounds once.
__fp16 mulF16(__fp16 a, __fp16 b) { return static_cast<__fp16>(static_cast<double>(a) * static_cast<double>(b)); }

__fp16 addF16(__fp16 a, __fp16 b) { return static_cast<__fp16>(static_cast<double>(a) + static_cast<double>(b)); }

__fp16 fmaF16(__fp16 a, __fp16 b, __fp16 c) {
  const double p = static_cast<double>(a) * static_cast<double>(b);  // exact
  const double cc = static_cast<double>(c);
  const double s = p + cc;
  // The sum may be inexact in double when the terms are far apart; rounding it to odd (a sticky last bit)
  // keeps the following rounding to fp16 correct.
  const double t = s - p;
  const double err = (p - (s - t)) + (cc - t);
  double r = s;
  if (err != 0 && std::isfinite(s)) {
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    if ((bits & 1) == 0) r = std::nextafter(s, err > 0 ? std::numeric_limits<double>::infinity()
                                                        : -std::numeric_limits<double>::infinity());
  }
  return static_cast<__fp16>(r);
}

int16_t toInt16F16(__fp16 v) {
  const double d = static_cast<double>(v);
  if (std::isnan(d)) return 0;
  return static_cast<int16_t>(std::min(32767.0, std::max(-32768.0, std::nearbyint(d))));
}

__fp16 int32SatToF16(int32_t v) {
  return static_cast<__fp16>(static_cast<double>(std::min<int32_t>(32767, std::max<int32_t>(-32768, v))));
}

}  // namespace nolkref
