// Fixed-point exp of non-positive numbers and the reciprocal 1 / (1 + x) on int32 raw values, for the
// 8-bit softmax and the uint8 sigmoid: bit-exact, no floating point. A Qm.n raw value r stands for
// r / 2^n. The multiply and rounding shift are the requantisation primitives (requantize.h).
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/arm/quant8/requantize.h"

namespace nolkllm {

inline int32_t fixedMulHigh(int32_t a, int32_t b) { return roundingDoublingHighMul(a, b); }
inline int32_t fixedRoundingShiftRight(int32_t x, int32_t e) { return roundingDivideByPOT(x, e); }
inline int32_t fixedSaturatingShiftLeft(int32_t x, int k) { return saturateToInt32(int64_t{x} * (int64_t{1} << k)); }

// exp(a) for a in [-1/4, 0) (Q0.31): degree-4 polynomial around -1/8.
inline int32_t fixedExpNearZero(int32_t a) {
  constexpr int32_t kExpMinusEighth = 1895147668;
  constexpr int32_t kOneThird = 715827883;
  const int32_t x = a + (1 << 28);
  const int32_t x2 = fixedMulHigh(x, x);
  const int32_t x3 = fixedMulHigh(x2, x);
  const int32_t x4 = fixedMulHigh(x2, x2);
  const int32_t x4q = fixedRoundingShiftRight(x4, 2);
  const int32_t t = fixedRoundingShiftRight(fixedMulHigh(x4q + x3, kOneThird) + x2, 1);
  return kExpMinusEighth + fixedMulHigh(kExpMinusEighth, x + t);
}

// exp(a) in Q0.31 for a <= 0 with kIntegerBits integer bits: the remainder modulo 1/4 through the
// polynomial, the rest through a barrel of exp(-2^k) factors, one per bit of the integer part and of the
// quarter and half.
template <int kIntegerBits>
inline int32_t fixedExpNegative(int32_t a) {
  constexpr int kQuarterBit = 29 - kIntegerBits;
  constexpr int32_t kQuarter = int32_t{1} << kQuarterBit;
  static constexpr int32_t kFactors[7] = {1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
  if (a == 0) return 2147483647;
  const int32_t r = (a & (kQuarter - 1)) - kQuarter;
  int32_t result = fixedExpNearZero(r * (int32_t{1} << kIntegerBits));
  const int32_t rem = r - a;
  for (int k = 0; kQuarterBit + k <= 30; ++k) {
    if (rem & (int32_t{1} << (kQuarterBit + k))) result = fixedMulHigh(result, kFactors[k]);
  }
  return result;
}

// Q4.27 input (real range [-16, 0]), for the sigmoid.
inline int32_t fixedExpNegative4(int32_t a) { return fixedExpNegative<4>(a); }
// Q5.26 input (real range [-32, 0]), for the softmax.
inline int32_t fixedExpNegative5(int32_t a) { return fixedExpNegative<5>(a); }

// 1 / (1 + a) in Q0.31 for a in [0, 2^31) (Q0.31): Newton-Raphson in Q2.29 from 48/17 - 32/17 h, where
// h = (1 + a) / 2.
inline int32_t fixedOneOverOnePlusX(int32_t a) {
  const int64_t s = int64_t{a} + 2147483647;
  const int32_t h = static_cast<int32_t>(s >= 0 ? (s + 1) / 2 : (s - 1) / 2);
  int32_t x = 1515870810 + fixedMulHigh(h, -1010580540);
  for (int i = 0; i < 3; ++i) {
    const int32_t m = (1 << 29) - fixedMulHigh(h, x);
    x = static_cast<int32_t>(static_cast<uint32_t>(x) +
                             static_cast<uint32_t>(fixedSaturatingShiftLeft(fixedMulHigh(x, m), 2)));
  }
  return fixedSaturatingShiftLeft(x, 1);
}

}  // namespace nolkllm
