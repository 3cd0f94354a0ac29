/*
 * Converts floats to unsigned 16-bit quantized values and back, one value at a time or over arrays
 * of n. The offset's sign is dropped, so offsets -5 and 5 act alike.
 */
#include "llm_backend/htp/quantized_io.h"

#include <cmath>
#include <cstdlib>

namespace qel {

namespace {

// Widening before llabs keeps INT32_MIN representable, since its magnitude 2147483648 fits in 64
// bits.
int64_t magnitude(int32_t offset) { return std::llabs(static_cast<long long>(offset)); }

}  // namespace

uint16_t quantize_u16(float x, float scale, int32_t offset) {
  // For example, x 1.0, scale 0.5 and offset -100 give round(2) + 100 = 102, which reads back as
  // 0.5 × (102 - 100) = 1.0.
  const double q = std::round(static_cast<double>(x) / scale) + static_cast<double>(magnitude(offset));
  // NaN and anything below 0 clamp to 0, anything above to 65535.
  if (!(q > 0.0)) return 0;
  if (q >= 65535.0) return 65535;
  return static_cast<uint16_t>(q);
}

float dequantize_u16(uint16_t q, float scale, int32_t offset) {
  return scale * static_cast<float>(int64_t{q} - magnitude(offset));
}

void quantize_u16_n(const float* in, uint16_t* out, size_t n, float scale, int32_t offset) {
  for (size_t i = 0; i < n; ++i) out[i] = quantize_u16(in[i], scale, offset);
}

void dequantize_u16_n(const uint16_t* in, float* out, size_t n, float scale, int32_t offset) {
  for (size_t i = 0; i < n; ++i) out[i] = dequantize_u16(in[i], scale, offset);
}

}  // namespace qel
