/*
 * Models the fixed-point arithmetic in plain int64. wrap32 and the saturating mulHigh mimic int32
 * overflow and the rounded doubling high product, and shiftRound is the rounding right shift.
 * These three build the exp polynomial, the exp(-2^k) barrel and the Newton reciprocal.
 * softmaxQuant8 and sigmoidUInt8Nchw scale code differences into Q5.26 or Q4.27, then combine
 * those exp and reciprocal helpers into 8-bit outputs.
 */
#include "reference/softmax_quant_reference.h"

#include <algorithm>
#include <cmath>

#include "reference/quant_reference.h"

namespace nolkref {

namespace {

// Keeps the low 32 bits as two's complement, so 2^31 becomes -2^31, as an int32 register would.
int64_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Rounded doubling high product, (a b + 2^30) / 2^31 truncated toward zero (2^30 - 1 below zero).
int64_t mulHigh(int64_t a, int64_t b) {
  // The only product whose rounded quotient would be 2^31 and leave the int32 range saturates
  // instead.
  if (a == INT32_MIN && b == INT32_MIN) return INT32_MAX;
  const int64_t p = a * b;
  return (p >= 0 ? p + (int64_t{1} << 30) : p + 1 - (int64_t{1} << 30)) / (int64_t{1} << 31);
}

// x / 2^e to nearest, ties away from zero.
int64_t shiftRound(int64_t x, int64_t e) {
  // Example: x = -6, e = 2 gives (6 + 2) / 4 = 2, so -2, rounding -1.5 away from zero.
  if (e == 0) return x;
  const int64_t m = int64_t{1} << e;
  const int64_t q = (std::llabs(x) + m / 2) / m;
  return x < 0 ? -q : q;
}

int64_t expNearZero(int64_t a) {
  // Adding 2^28, which is 1/8 in Q0.31, centres the argument on the polynomial's expansion point.
  const int64_t x = wrap32(a + (1 << 28));
  const int64_t x2 = mulHigh(x, x), x3 = mulHigh(x2, x), x4 = mulHigh(x2, x2);
  const int64_t t = shiftRound(wrap32(mulHigh(wrap32(shiftRound(x4, 2) + x3), 715827883) + x2), 1);
  return wrap32(1895147668 + mulHigh(1895147668, wrap32(x + t)));
}

// exp of a non-positive value of `integer_bits` integer bits: the quarter is 2^(29 - integer_bits), the
// barrel's factors exp(-1/4) .. exp(-2^(integer_bits - 1)) one per bit above it.
int64_t expNegative(int64_t a, int integer_bits) {
  if (a == 0) return INT32_MAX;
  const int quarter_bit = 29 - integer_bits;
  const int64_t quarter = int64_t{1} << quarter_bit;
  // r lies in [-quarter, 0) and rem = r - a is a non-negative multiple of quarter. For Q5 with a =
  // -3 * 2^24 (-3/4), r = -2^24 and rem = 2^25, so only bit k = 1 applies exp(-1/2) after
  // exp(-1/4).
  const int64_t r = (a & (quarter - 1)) - quarter;
  int64_t result = expNearZero(r * (int64_t{1} << integer_bits));
  const int64_t rem = r - a;
  const int64_t factors[7] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
  for (int k = 0; k < integer_bits + 2; ++k) {
    if ((rem >> (quarter_bit + k)) & 1) result = mulHigh(result, factors[k]);
  }
  return result;
}

}  // namespace

int64_t expNegativeQ5(int64_t a) { return expNegative(a, 5); }
int64_t expNegativeQ4(int64_t a) { return expNegative(a, 4); }

int64_t oneOverOnePlusX(int64_t a) {
  // h is (1 + a) / 2 in Q0.31, in [2^30, 2^31). x approximates 1/h in Q2.29, so doubling it at the
  // end gives 1/(1 + a) in Q0.31. a = 0 saturates to INT32_MAX.
  const int64_t h = (a + (int64_t{1} << 31)) / 2;
  int64_t x = wrap32(1515870810 + mulHigh(h, -1010580540));
  for (int i = 0; i < 3; ++i) {
    const int64_t q = mulHigh(x, wrap32((int64_t{1} << 29) - mulHigh(h, x)));
    x = wrap32(x + std::min<int64_t>(std::max<int64_t>(q * 4, INT32_MIN), INT32_MAX));
  }
  return std::min<int64_t>(std::max<int64_t>(x * 2, INT32_MIN), INT32_MAX);
}

std::vector<int64_t> softmaxQuant8(const std::vector<int64_t>& row, float scale, bool is_signed) {
  // Differences below diff_min count as exp 0: they add nothing to the sum and their output is the
  // zero code.
  const Multiplier mq = quantizeMultiplier(std::min(static_cast<double>(scale) * 67108864.0, 2147483647.0));
  const int64_t diff_min = -static_cast<int64_t>(std::floor(std::ldexp(2080374784.0, -static_cast<int>(mq.exponent))));
  const int64_t zero = is_signed ? -128 : 0;
  int64_t m = zero;
  for (int64_t v : row) m = std::max(m, v);
  auto expOf = [&](int64_t d) { return expNegativeQ5(mulHigh(d * (int64_t{1} << mq.exponent), mq.multiplier)); };
  int64_t sum = 0;
  for (int64_t v : row) {
    // Each Q0.31 exp is reduced by 12 fraction bits before summing, leaving headroom for many
    // terms.
    if (v - m >= diff_min) sum += shiftRound(expOf(v - m), 12);
  }
  // c normalises sum << c into [2^31, 2^32), so the reciprocal sees a Q0.31 value in [0, 1).
  // Example: a one-element row sums to 2^19, giving c = 12 and r = INT32_MAX.
  int c = 0;
  while (c < 32 && (sum << c) < (int64_t{1} << 31)) ++c;
  const int64_t r = oneOverOnePlusX((sum << c) - (int64_t{1} << 31));
  std::vector<int64_t> out;
  for (int64_t v : row) {
    // Continuing that example, shiftRound(mulHigh(INT32_MAX, INT32_MAX), 23) is 256, which the
    // clamp below stores as zero + 255.
    const int64_t q = v - m >= diff_min && 35 - c < 32 ? shiftRound(mulHigh(r, expOf(v - m)), 35 - c) : 0;
    out.push_back(std::min(std::max(q + zero, zero), zero + 255));
  }
  return out;
}

int64_t sigmoidUInt8Nchw(int64_t q, float si, int64_t zi) {
  const Multiplier m = quantizeMultiplier(static_cast<double>(si) * 134217728.0);
  const int64_t radius = static_cast<int64_t>(std::floor(std::ldexp(2013265920.0, -static_cast<int>(m.exponent))));
  const int64_t d = q - zi;
  if (d <= -radius) return 0;
  if (d >= radius) return 255;
  const int64_t t = mulHigh(d * (int64_t{1} << m.exponent), m.multiplier);
  const int64_t a = oneOverOnePlusX(expNegativeQ4(-std::llabs(t)));
  // Uses sigmoid(-t) = 1 - sigmoid(t). t = 0 takes 2^30 directly, which rounds to code 128.
  const int64_t u = t > 0 ? a : t < 0 ? INT32_MAX - a : int64_t{1} << 30;
  return std::min<int64_t>(shiftRound(u, 23), 255);
}

}  // namespace nolkref
