/*
 * Checks the quantize helpers. quantizeValue's rounding and clamping is checked case by case, then
 * the buffer quantize is checked in both the unsigned and the signed byte range. The int8 and
 * uint8 dequantizers are compared with a reference that copies their split into groups of eight
 * followed by a tail. Every output buffer gets one extra slot holding a sentinel, so a write past
 * the count shows up.
 */
#include "base/utils/quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Thread count passed to each buffer call; the expected values are computed without it.
constexpr int kThreads = 4;

TEST(Quantize, RoundsHalfAwayFromZeroAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each case expects round(x / scale) + zero_point clamped to [qmin, qmax]; e.g. 1.25 / 0.5 = 2.5
  // rounds away from zero to 3, and 3 + 10 gives 13.
  const struct {
    float x, scale;
    int zero_point, qmin, qmax, want;
  } cases[] = {
      {1.25f, 0.5f, 10, 0, 255, 13},      // 2.5 rounds to 3
      {-1.25f, 0.5f, 10, 0, 255, 7},      // -2.5 rounds to -3
      {0.25f, 0.5f, 10, 0, 255, 11},      // 0.5 rounds to 1
      {0.74f, 0.5f, 10, 0, 255, 11},      // 1.48 rounds to 1
      {-100.0f, 0.5f, 10, 0, 255, 0},     // clamped at the uint8 floor
      {-100.0f, 0.5f, 10, -128, 127, -128},
      {100.0f, 0.5f, 10, -128, 127, 127},
      {1000.0f, 1.0f, 0, 0, 255, 255},
      {3.0f, 0.0f, 5, 0, 255, 255},       // zero scale: +inf clamps
      {-3.0f, 0.0f, 5, -128, 127, -128},
      {inf, 1.0f, 0, -128, 127, 127},
      {nan, 1.0f, 5, 0, 255, 5},          // NaN maps to the zero point
      {0.0f, 0.0f, -3, -128, 127, -3},    // 0 / 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nolkllm::quantizeValue(c.x, c.scale, c.zero_point, c.qmin, c.qmax), c.want)
        << c.x << " / " << c.scale << " + " << c.zero_point;
  }
}

TEST(Quantize, BufferStoresBytesForBothRanges) {
  const std::vector<float> src = {1.25f, -100.0f, 100.0f, 0.0f, -1.25f};
  std::vector<uint8_t> u8(src.size() + 1, 0xAA);
  nolkllm::quantize(src.data(), u8.data(), static_cast<int>(src.size()), 0.5f, 10, 0, 255, kThreads);
  // With scale 0.5 and zero point 10, 100 gives 200 + 10 = 210, inside 0..255, and -100 gives
  // -190, clamped to 0; the trailing 0xAA shows nothing is written past five bytes.
  EXPECT_EQ(u8, (std::vector<uint8_t>{13, 0, 210, 10, 7, 0xAA}));
  std::vector<uint8_t> s8(src.size() + 1, 0xAA);
  nolkllm::quantize(src.data(), s8.data(), static_cast<int>(src.size()), 0.5f, 10, -128, 127, kThreads);
  const std::vector<int8_t> as_signed(s8.begin(), s8.end());
  // In -128..127 the same inputs clamp 210 to 127 and -190 to -128; the bytes are read back as
  // int8 to compare.
  EXPECT_EQ(as_signed, (std::vector<int8_t>{13, -128, 127, 10, 7, static_cast<int8_t>(0xAA)}));
}

// The first 8 * floor(count / 8) values use a single-precision fused multiply-add, the rest double.
template <typename Q>
std::vector<float> referenceDequantize(const std::vector<Q>& q, float scale, int zero_point) {
  std::vector<float> out(q.size());
  // Rounds the count down to a multiple of 8, e.g. 259 gives 256 values for the fused path and 3
  // for the double path.
  const size_t vector_part = q.size() / 8 * 8;
  for (size_t i = 0; i < q.size(); ++i) {
    // The fused path rounds -zero_point * scale on its own and then rounds q * scale plus that
    // once, while the tail subtracts and multiplies in double and rounds to float only at the end,
    // so each path's rounding is compared bit for bit.
    out[i] = i < vector_part ? std::fmaf(static_cast<float>(q[i]), scale, static_cast<float>(-zero_point) * scale)
                             : static_cast<float>((static_cast<double>(q[i]) - zero_point) * static_cast<double>(scale));
  }
  return out;
}

TEST(Dequantize, VectorGroupsAndScalarTail) {
  const float scale = 0.1f;  // not a power of two, so the rounding of each path shows
  const int zero_point = 7;
  // Every byte value in the vector groups (259 = 32 groups and a tail of 3), then shorter counts.
  for (int count : {259, 0, 3, 8, 11, 16, 19}) {
    std::vector<int8_t> s8(count);
    std::vector<uint8_t> u8(count);
    for (int i = 0; i < count; ++i) {
      // 37 is odd, so i * 37 hits every residue mod 256 once over the first 256 indices, giving
      // every int8 and uint8 value.
      s8[i] = static_cast<int8_t>(i * 37 - 128);
      u8[i] = static_cast<uint8_t>(i * 37 + 200);
    }
    // The extra -7 slot checks that nothing is written at index count.
    std::vector<float> out_s(count + 1, -7.0f), out_u(count + 1, -7.0f);
    nolkllm::dequantize_int8(s8.data(), out_s.data(), count, scale, zero_point, kThreads);
    nolkllm::dequantize_uint8(u8.data(), out_u.data(), count, scale, zero_point, kThreads);
    const std::vector<float> want_s = referenceDequantize(s8, scale, zero_point);
    const std::vector<float> want_u = referenceDequantize(u8, scale, zero_point);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(out_s[i], want_s[i]) << "int8 count " << count << " index " << i;
      EXPECT_EQ(out_u[i], want_u[i]) << "uint8 count " << count << " index " << i;
    }
    EXPECT_EQ(out_s[count], -7.0f);
    EXPECT_EQ(out_u[count], -7.0f);
  }
}

TEST(Dequantize, ElevenInt8Values) {
  // Eleven values are one group of eight and a tail of three; with scale 0.5 and zero point -2,
  // -128 gives (-128 + 2) * 0.5 = -63 and 127 gives 64.5, both exact in either path.
  const std::vector<int8_t> q = {-128, -1, 0, 1, 2, 3, 4, 127, -128, 0, 127};
  std::vector<float> out(q.size());
  nolkllm::dequantize_int8(q.data(), out.data(), static_cast<int>(q.size()), 0.5f, -2, kThreads);
  const std::vector<float> want = {-63.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 64.5f, -63.0f, 1.0f, 64.5f};
  EXPECT_EQ(out, want);
}

}  // namespace
