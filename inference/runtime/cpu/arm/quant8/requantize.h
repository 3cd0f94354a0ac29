// Requantisation of the 8-bit convolutions: a 32-bit accumulator and its channel's bias become one output
// byte through a Q31 multiplier M, a right shift s and the output zero point zo:
//   x = acc + bias (wrapping), y = (2 x M + 2^31) >> 32, r = y / 2^s rounded to nearest with ties away
//   from zero, out = saturate(r + zo).
// The scalar form (64-bit product with a nudge, remainder-based rounding) and the vector form
// (SQRDMULH, a -1 on negative values, a rounding shift) give the same bytes for every input.
// A negative shift comes from a ratio of 1 or more, which the set-up keeps; it is applied as a saturating
// left shift of x before the multiply (and no right shift), so every shift is defined. Shifts 0..31
// take the plain form.
#pragma once

#include <arm_neon.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace nolkllm {

// A left shift of 32 already saturates every non-zero value, and a right shift of 32 rounds every
// multiplied value to 0, so larger shifts are cut to these.
constexpr int32_t kRequantMaxLeftShift = 32;
constexpr int32_t kRequantMaxRightShift = 32;

struct RequantShifts {
  int32_t left;
  int32_t right;
};

inline RequantShifts splitRequantShift(int32_t shift) {
  if (shift < 0) return {static_cast<int32_t>(std::min<int64_t>(-int64_t{shift}, kRequantMaxLeftShift)), 0};
  return {0, std::min(shift, kRequantMaxRightShift)};
}

inline int32_t saturateToInt32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int32_t>::min()),
                                                std::numeric_limits<int32_t>::max()));
}

// (2 x M + 2^31) >> 32 as the product plus a nudge of 2^30 (or 1 - 2^30 below zero), divided by 2^31
// truncating. x = M = INT32_MIN is the one product that saturates.
inline int32_t roundingDoublingHighMul(int32_t x, int32_t m) {
  if (x == std::numeric_limits<int32_t>::min() && m == std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::max();
  }
  const int64_t product = static_cast<int64_t>(x) * m;
  const int64_t nudge = product >= 0 ? (int64_t{1} << 30) : 1 - (int64_t{1} << 30);
  return static_cast<int32_t>((product + nudge) / (int64_t{1} << 31));
}

// y / 2^s for s in 0..32, to nearest with ties away from zero. y is a multiplied value (above INT32_MIN),
// so a shift of 32 always gives 0.
inline int32_t roundingDivideByPOT(int32_t y, int32_t s) {
  if (s >= 32) return 0;
  const int32_t mask = static_cast<int32_t>((int64_t{1} << s) - 1);
  const int32_t remainder = y & mask;
  const int32_t threshold = (mask >> 1) + (y < 0 ? 1 : 0);
  return (y >> s) + (remainder > threshold ? 1 : 0);
}

// The low 32 bits of an accumulation as a signed value (two's-complement wrap, as the int32 lanes do).
inline int32_t wrapToInt32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Steps up to the rounding shift: the requantised value before the zero point is added.
inline int32_t requantizeValue(int32_t acc, int32_t bias, int32_t multiplier, int32_t shift) {
  const RequantShifts s = splitRequantShift(shift);
  const int32_t x = static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(bias));
  const int32_t scaled = saturateToInt32(static_cast<int64_t>(x) * (int64_t{1} << s.left));
  return roundingDivideByPOT(roundingDoublingHighMul(scaled, multiplier), s.right);
}

// Every shift a right shift of 1..128: the form kernels take when their negated shifts go straight to
// the rounding shift, whose signed shift byte holds down to -128 (past 32 every value rounds to 0).
inline bool rightShiftsOnly(const int32_t* shifts, int64_t count) {
  return std::all_of(shifts, shifts + count, [](int32_t s) { return s >= 1 && s <= 128; });
}

inline int8_t requantizeToInt8(int32_t acc, int32_t bias, int32_t multiplier, int32_t shift, int32_t zero_point) {
  const int64_t r = int64_t{requantizeValue(acc, bias, multiplier, shift)} + zero_point;
  return static_cast<int8_t>(std::min<int64_t>(std::max<int64_t>(r, -128), 127));
}

inline uint8_t requantizeToUInt8(int32_t acc, int32_t bias, int32_t multiplier, int32_t shift, int32_t zero_point) {
  const int64_t r = int64_t{requantizeValue(acc, bias, multiplier, shift)} + zero_point;
  return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(r, 0), 255));
}

// Four lanes' multipliers and shifts, prepared once per channel group: the left pre-shift and the
// negated right shift that the rounding shift instruction takes.
struct RequantLanes {
  int32x4_t multiplier;
  int32x4_t left;
  int32x4_t neg_right;
};

inline RequantLanes requantLanes(int32x4_t multiplier, int32x4_t shift) {
  const int32x4_t zero = vdupq_n_s32(0);
  const int32x4_t left = vminq_s32(vmaxq_s32(vqnegq_s32(shift), zero), vdupq_n_s32(kRequantMaxLeftShift));
  const int32x4_t right = vminq_s32(vmaxq_s32(shift, zero), vdupq_n_s32(kRequantMaxRightShift));
  return {multiplier, left, vnegq_s32(right)};
}

// Per-channel: four consecutive entries of the multiplier and shift vectors.
inline RequantLanes requantLanes(const int32_t* multipliers, const int32_t* shifts) {
  return requantLanes(vld1q_s32(multipliers), vld1q_s32(shifts));
}

// Per tensor: one multiplier and shift in every lane.
inline RequantLanes requantLanes(int32_t multiplier, int32_t shift) {
  return requantLanes(vdupq_n_s32(multiplier), vdupq_n_s32(shift));
}

// requantizeLanes after the left pre-shift (x already shifted, or every q.left 0).
inline int32x4_t requantizeShiftedLanes(int32x4_t x, const RequantLanes& q) {
  int32x4_t y = vqrdmulhq_s32(x, q.multiplier);
  // Ties away from zero: a negative value steps down by one before the rounding (half-up) shift, when
  // there is a shift (neg_right < 0): the sign bit of y & neg_right says both.
  y = vsraq_n_s32(y, vandq_s32(y, q.neg_right), 31);
  return vrshlq_s32(y, q.neg_right);
}

// x = acc + bias already formed; the value before the zero point, per lane.
inline int32x4_t requantizeLanes(int32x4_t x, const RequantLanes& q) {
  return requantizeShiftedLanes(vqshlq_s32(x, q.left), q);
}

// Eight lanes (one NC8HW8 pixel of a block) narrowed to 16 bits with the zero point added, saturating.
inline int16x8_t requantizeWithZeroPoint(int32x4_t x_lo, int32x4_t x_hi, const RequantLanes& q_lo,
                                         const RequantLanes& q_hi, int16x8_t zero_point) {
  const int16x8_t r = vcombine_s16(vqmovn_s32(requantizeLanes(x_lo, q_lo)), vqmovn_s32(requantizeLanes(x_hi, q_hi)));
  return vqaddq_s16(r, zero_point);
}

inline int8x8_t requantizeInt8x8(int32x4_t x_lo, int32x4_t x_hi, const RequantLanes& q_lo, const RequantLanes& q_hi,
                                 int16x8_t zero_point) {
  return vqmovn_s16(requantizeWithZeroPoint(x_lo, x_hi, q_lo, q_hi, zero_point));
}

inline uint8x8_t requantizeUInt8x8(int32x4_t x_lo, int32x4_t x_hi, const RequantLanes& q_lo,
                                   const RequantLanes& q_hi, int16x8_t zero_point) {
  return vqmovun_s16(requantizeWithZeroPoint(x_lo, x_hi, q_lo, q_hi, zero_point));
}

}  // namespace nolkllm
