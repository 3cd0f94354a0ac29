// 16-bit io quantisation of the HTP graphs.
#include "llm_backend/htp/quantized_io.h"

#include <gtest/gtest.h>

#include <limits>

namespace qel {
namespace {

// q is x / scale rounded half away from zero, plus the offset's magnitude, clamped to 0..65535.
// NaN gives 0. For example, 1.0 / 0.5 = 2, and 2 + 32768 = 32770.
TEST(QuantizedIo, RoundsHalvesAwayFromZeroAddsOffsetMagnitudeAndClamps) {
  const struct {
    float x, scale;
    int32_t offset;
    uint16_t q;
  } cases[] = {
      {1.0f, 0.5f, -32768, 32770},
      {1.25f, 0.5f, -32768, 32771},   // 2.5 rounds to 3
      {-1.25f, 0.5f, -32768, 32765},  // -2.5 rounds to -3
      {1e6f, 0.5f, -32768, 65535},
      {-1e6f, 0.5f, -32768, 0},
      {-100.0f, 100.0f / 65535, 0, 0},
      {std::numeric_limits<float>::quiet_NaN(), 1.0f, 0, 0},
      {3.0f, 1.0f, 5, 8},  // a positive offset counts by its magnitude too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantize_u16(c.x, c.scale, c.offset), c.q) << c.x;
  }
  uint16_t out[8];
  float in[8];
  for (size_t i = 0; i < 8; ++i) in[i] = cases[i].x;
  // Only the first five inputs are converted, so out[5..7] stays unset and is never read.
  quantize_u16_n(in, out, 5, 0.5f, -32768);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(out[i], cases[i].q);
}

TEST(QuantizedIo, Dequantises) {
  // The value is (q - |offset|) * scale. For example, (40000 - 32768) * 0.01 = 72.32, and (0 - 3)
  // * 2 = -6.
  EXPECT_NEAR(dequantize_u16(40000, 0.01f, -32768), 72.32f, 1e-4f);
  EXPECT_FLOAT_EQ(dequantize_u16(0, 2.0f, 3), -6.0f);
  const uint16_t in[2] = {32770, 32768};
  float out[2];
  dequantize_u16_n(in, out, 2, 0.5f, -32768);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 0.0f);
}

}  // namespace
}  // namespace qel
