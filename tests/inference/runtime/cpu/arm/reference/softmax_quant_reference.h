// Model of the 8-bit softmax of one row, written from its fixed-point definition in plain int64 and
// sharing no code with the engine.
#pragma once

#include <cstdint>
#include <vector>

namespace nolkref {

// Q31 exp of a non-positive Q5.26 value: the remainder modulo 1/4 through the degree-4 polynomial around
// -1/8, the rest through the exp(-2^k) barrel; 0 gives 2^31 - 1.
int64_t expNegativeQ5(int64_t a);
// Q31 1 / (1 + a) for a Q31 a in [0, 1): three Newton-Raphson steps in Q2.29 from 48/17 - 32/17 h.
int64_t oneOverOnePlusX(int64_t a);

// Softmax of one row of codes with input scale `scale`: codes of scale 1/256, zero point -128 when
// `is_signed`, else 0.
std::vector<int64_t> softmaxQuant8(const std::vector<int64_t>& row, float scale, bool is_signed);

}  // namespace nolkref
