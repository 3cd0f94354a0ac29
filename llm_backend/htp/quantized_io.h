// Unsigned 16-bit io values of the HTP graphs: a float x is stored as round(x / scale) + |offset|,
// clamped to 0..65535, and read back as scale x (q - |offset|).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel {

uint16_t quantize_u16(float x, float scale, int32_t offset);
float dequantize_u16(uint16_t q, float scale, int32_t offset);

// n values in a row.
void quantize_u16_n(const float* in, uint16_t* out, size_t n, float scale, int32_t offset);
void dequantize_u16_n(const uint16_t* in, float* out, size_t n, float scale, int32_t offset);

}  // namespace qel
