// Models of the 8-bit activation, concatenation and resize leaves, written from their definitions and
// sharing no code with the engine: ReLU as an int64 requantisation, concatenation rescaling and bilinear
// interpolation in the float order the leaves define, on plain NCHW vectors.
#pragma once

#include <cstdint>
#include <vector>

namespace nolkref {

// ReLU of a uint8 code: (q - zi) requantised by si / so, plus zo, clamped to [zo, 255].
int64_t reluUInt8(int64_t q, float si, int64_t zi, float so, int64_t zo);

// One byte of an input of (si, zi) in the output's (so, zo): ratio = (1 / so) * si, offset = ratio * -zi
// (float), round(ratio * q + offset) with halves away from zero, plus zo, clamped to [lo, hi].
int64_t concatRescale(int64_t q, float si, int64_t zi, float so, int64_t zo, int64_t lo, int64_t hi);

// The sum of two 8-bit codes, each of its own (s, z), in the output's (so, zo): d = 2 max(s1, s2) (float);
// each (q - z) * 2^20 requantised by s / d (no clamp), the two added with int32 wrap, the sum requantised
// by d / (so * 2^20) to int16 with saturation, zo added with int16 saturation, clamped to [lo, hi].
int64_t addQuant8(int64_t q1, float s1, int64_t z1, int64_t q2, float s2, int64_t z2, float so, int64_t zo, int64_t lo,
                  int64_t hi);

// 8-bit resizes of an NCHW tensor (codes as int64; `is_signed` chooses int8 or uint8 wrapping of the
// truncated bilinear value). Source of output index o: o * in / out, with align_corners and out > 1
// o * (in - 1) / (out - 1), in float.
std::vector<int64_t> resizeNearest8(const std::vector<int64_t>& in, const std::vector<int>& dims, int Ho, int Wo);
// The NCHW form: ((1-dy)((1-dx)p00) + (1-dx)(dy p10)) + dx((1-dy)p01) + dx(dy p11).
std::vector<int64_t> resizeBilinearNchw8(const std::vector<int64_t>& in, const std::vector<int>& dims, int Ho, int Wo,
                                         bool align_corners, bool is_signed);
// The uint8 NC8HW8 form: ((w00 p00 + w10 p10) + w01 p01) + w11 p11, truncated and clamped to [0, 255].
std::vector<int64_t> resizeBilinearBlockedUInt8(const std::vector<int64_t>& in, const std::vector<int>& dims, int Ho,
                                                int Wo, bool align_corners);

}  // namespace nolkref
