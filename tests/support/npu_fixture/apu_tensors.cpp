/*
 * Converts floats to the 16-bit element forms the fixtures write. fp16 goes through the compiler's
 * __fp16 type, and int16 is made by rounding and saturating. rope_table fills each position's row
 * with a cos block and then a sin block of d elements, and the two halves of each block are equal.
 * embedding_row unpacks 4-bit codes and scales them per block of 32, rounding through fp16 after
 * every product so results follow half-precision arithmetic.
 */
#include "tests/support/npu_fixture/apu_tensors.h"

#include <cmath>
#include <cstring>

namespace npufixture {
namespace {

// NaN fails the comparison too and maps to 0x8000; 40000.6 rounds to 40001 and saturates to
// 0x7FFF.
uint16_t int16_bits(float v) {  // nearest, ties to even, saturating
  float r = std::nearbyint(v);
  if (!(r > -32768.0f)) return 0x8000;
  if (r > 32767.0f) return 0x7FFF;
  return static_cast<uint16_t>(static_cast<int16_t>(r));
}

}  // namespace

uint16_t fp16_bits(float v) {
  __fp16 h = static_cast<__fp16>(v);
  uint16_t b;
  std::memcpy(&b, &h, 2);
  return b;
}

float fp16_value(uint16_t bits) {
  __fp16 h;
  std::memcpy(&h, &bits, 2);
  return static_cast<float>(h);
}

std::vector<uint16_t> rope_table(int type, int rows, int d) {
  std::vector<uint16_t> t(static_cast<size_t>(rows) * 2 * d);
  uint32_t qbits = 0x38000100u;
  float q;
  std::memcpy(&q, &qbits, 4);
  auto convert = [&](float v) -> uint16_t {
    if (type == 1) return fp16_bits(v);
    float r = std::round(v / q);  // halves away from zero
    if (r < -32768.0f) r = -32768.0f;
    if (r > 32767.0f) r = 32767.0f;
    return static_cast<uint16_t>(static_cast<int16_t>(r));
  };
  for (int p = 0; p < rows; ++p) {
    uint16_t* row = &t[static_cast<size_t>(p) * 2 * d];
    // Frequency index k fills element k and repeats it at d/2 + k, so for d = 16 elements 3 and 11
    // hold the same value.
    for (int k = 0; k < d / 2; ++k) {
      float f = powf(10000.0f, static_cast<float>(2 * k) / static_cast<float>(d));
      float theta = static_cast<float>(p) / f;
      float s, c;
      sincosf(theta, &s, &c);
      row[k] = row[d / 2 + k] = convert(c);
      row[d + k] = row[d + d / 2 + k] = convert(s);
    }
  }
  return t;
}

std::vector<uint16_t> embedding_row(int type, const uint8_t* packed, const uint16_t* scales, int n, float factor) {
  // Only whole blocks of 32 are produced (n = 70 gives 64 elements); packed holds two codes per
  // byte, low nibble first.
  std::vector<uint16_t> out(static_cast<size_t>(n / 32) * 32);
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t byte = packed[i / 2];
    int nibble = (i % 2 == 0) ? (byte & 0x0F) : (byte >> 4);
    // Codes 0..15 become -8..7 before scaling by the block's fp16 scale.
    float v = fp16_value(fp16_bits(static_cast<float>(nibble - 8)));
    float w = fp16_value(fp16_bits(v * fp16_value(scales[i / 32])));
    if (type == 1) {
      out[i] = fp16_bits(w);
    } else {
      // The int16 path multiplies by factor, rounds that product through fp16 again, then rounds
      // to the nearest integer and saturates.
      out[i] = int16_bits(fp16_value(fp16_bits(w * factor)));
    }
  }
  return out;
}

}  // namespace npufixture
