// Models of the fixed-point exp and reciprocal and of the two leaves built on them, the 8-bit softmax of
// one row and the uint8 NCHW sigmoid, written from their definitions in plain int64 and sharing no code
// with the engine.
#pragma once

#include <cstdint>
#include <vector>

namespace nolkref {

// Q31 exp of a non-positive Q5.26 value: the remainder modulo 1/4 through the degree-4 polynomial around
// -1/8, the rest through the exp(-2^k) barrel; 0 gives 2^31 - 1.
int64_t expNegativeQ5(int64_t a);
// The same for a non-positive Q4.27 value (barrel exp(-1/4) .. exp(-8)).
int64_t expNegativeQ4(int64_t a);
// Q31 1 / (1 + a) for a Q31 a in [0, 1): three Newton-Raphson steps in Q2.29 from 48/17 - 32/17 h.
int64_t oneOverOnePlusX(int64_t a);

// Softmax of one row of codes with input scale `scale`: codes of scale 1/256, zero point -128 when
// `is_signed`, else 0.
std::vector<int64_t> softmaxQuant8(const std::vector<int64_t>& row, float scale, bool is_signed);

// Sigmoid of a uint8 code of input scale `si` and zero point `zi` as a code of scale 1/256, zero point 0:
// (M, L) of si * 2^27, radius floor(15 * 2^27 / 2^L); d = q - zi saturates at the radius, else the Q4.27
// t = mulHigh(d 2^L, M) gives 1 / (1 + exp(-|t|)), mirrored for t < 0, rounded from Q0.31 to 8 fraction
// bits; 256 is stored as 255.
int64_t sigmoidUInt8Nchw(int64_t q, float si, int64_t zi);

}  // namespace nolkref
