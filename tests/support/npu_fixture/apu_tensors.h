// Scalar forms of the APU tensor formats the fixtures and references need: fp16 bits, the RoPE table
// and the 4-bit embedding rows, written from their published formulas.
#pragma once

#include <cstdint>
#include <vector>

namespace npufixture {

uint16_t fp16_bits(float v);  // round to nearest even
float fp16_value(uint16_t bits);

// RoPE table of `rows` positions: per row a cos block of d elements (both halves equal) and a sin
// block of d elements, in data type `type` (1 fp16, otherwise int16 fixed point), scale 1.0.
std::vector<uint16_t> rope_table(int type, int rows, int d);

// One embedding row of n values (whole blocks of 32) from the 4-bit table, in data type `type`; for
// int16 rows `factor` is the model's embedding scale.
std::vector<uint16_t> embedding_row(int type, const uint8_t* packed, const uint16_t* scales, int n, float factor);

}  // namespace npufixture
