/*
 * fp32 linear-layer references. An fp32 row is quantised into int8 blocks, and blockSum gives
 * exact integer products of that row with unpacked 4-bit weights. The layout-0 and layout-2 output
 * models combine those sums with fp16 scales in a fixed float order. The packers lay the same
 * nibbles and scales out for the kernels, and dequantisedOutput gives a double-precision value
 * with two error scales to compare against.
 */
#include "reference/linear_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nolkref {

float roundToFp16(float v) { return static_cast<float>(static_cast<__fp16>(v)); }

uint16_t fp16Bits(float v) {
  const __fp16 h = static_cast<__fp16>(v);
  uint16_t bits;
  // memcpy reads the half's bit pattern without pointer aliasing.
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

namespace {

int8_t toInt8RoundEven(float v) {
  // NaN gives 0. Other values are rounded first and then clamped: 2.5 gives 2, 3.5 gives 4, 200
  // gives 127.
  if (std::isnan(v)) return 0;
  const float r = std::nearbyint(v);  // default rounding mode: nearest, ties to even
  return static_cast<int8_t>(std::min(127.f, std::max(-128.f, r)));
}

}  // namespace

QuantRow quantizeRowFp32(const float* x, int K) {
  const int B = K / kBlock;
  QuantRow row;
  row.q.assign(static_cast<size_t>(B) * kBlock, 0);
  for (int b = 0; b < B; ++b) {
    float m = 0.f;
    for (int i = 0; i < kBlock; ++i) m = std::max(m, std::fabs(x[b * kBlock + i]));
    // The reciprocal is taken from the float d before d is rounded to fp16 for storage.
    const float d = m / 127.0f;
    const float r = d != 0.f ? 1.0f / d : 0.f;
    row.scales.push_back(static_cast<__fp16>(d));
    for (int i = 0; i < kBlock; ++i) row.q[b * kBlock + i] = toInt8RoundEven(x[b * kBlock + i] * r);
  }
  return row;
}

std::vector<uint8_t> packLayout0(const std::vector<uint8_t>& nibble, int K, int N) {
  std::vector<uint8_t> data(static_cast<size_t>(N) * K / 2, 0);
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < K / kBlock * kBlock; ++k) {
      const int b = k / kBlock, i = k % kBlock;
      // Input i of a block goes to byte i / 2 of the block's 16 bytes, in the low nibble when i is
      // even. Example: i = 5 gives byte 2, high nibble.
      uint8_t& byte = data[static_cast<size_t>(n) * K / 2 + 16 * b + i / 2];
      byte |= (i % 2 == 0) ? nibble[n * K + k] : nibble[n * K + k] << 4;
    }
  }
  return data;
}

std::vector<uint8_t> packLayout2(const std::vector<uint8_t>& nibble, int K, int N) {
  std::vector<uint8_t> data(static_cast<size_t>(N) * K / 2, 0);
  for (int n = 0; n < N; ++n) {
    // Channels form groups of 8; each group takes 4K bytes and each block within it 128 bytes.
    const int g = n / 8, c = n % 8;
    for (int k = 0; k < K / kBlock * kBlock; ++k) {
      const int b = k / kBlock, i = k % kBlock, v = i / 4, t = i % 4;
      // Channels c and c + 4 share a byte, with c < 4 in the low nibble. Example: n = 13 (g = 1, c
      // = 5) and i = 6 (v = 1, t = 2) give byte 4K + 22, high nibble.
      uint8_t& byte = data[4 * static_cast<size_t>(g) * K + 128 * b + 16 * v + 4 * (c % 4) + t];
      byte |= c < 4 ? nibble[n * K + k] : nibble[n * K + k] << 4;
    }
  }
  return data;
}

std::vector<__fp16> packScalesLayout2(const std::vector<__fp16>& scale, int B, int N) {
  std::vector<__fp16> plane(scale.size());
  for (int n = 0; n < N; ++n) {
    // Within a group of 8 channels, the 8 scales of block b are stored next to each other.
    for (int b = 0; b < B; ++b) plane[8 * (n / 8) * B + 8 * b + n % 8] = scale[n * B + b];
  }
  return plane;
}

int32_t blockSum(const QuantRow& row, const std::vector<uint8_t>& nibble, int K, int n, int k0, int len) {
  int32_t s = 0;
  // nibble - 8 maps 0..15 to -8..7; the sum is exact in int32.
  for (int k = k0; k < k0 + len; ++k) s += (nibble[n * K + k] - 8) * row.q[k];
  return s;
}

float layout2OutputFp32(const QuantRow& row, const std::vector<uint8_t>& nibble,
                        const std::vector<__fp16>& scale, int K, int n, float bias) {
  const int B = K / kBlock;
  float acc = bias;
  for (int b = 0; b < B; ++b) {
    // The combined scale is rounded to fp16, while the fp32 accumulator starts at the bias.
    const float S = roundToFp16(static_cast<float>(row.scales[b]) * static_cast<float>(scale[n * B + b]));
    const float D = static_cast<float>(blockSum(row, nibble, K, n, b * kBlock, kBlock));
    acc = acc + S * D;
  }
  return acc;
}

float layout0OutputFp32(const QuantRow& row, const std::vector<uint8_t>& nibble,
                        const std::vector<__fp16>& scale, int K, int n, float bias) {
  const int B = K / kBlock;
  float lane[4] = {0, 0, 0, 0};
  for (int b = 0; b < B; ++b) {
    // Unlike the layout-2 model, this scale product stays in float without fp16 rounding.
    const float s = static_cast<float>(row.scales[b]) * static_cast<float>(scale[n * B + b]);
    for (int l = 0; l < 4; ++l) {
      const float sum = static_cast<float>(blockSum(row, nibble, K, n, b * kBlock + 8 * l, 8));
      lane[l] = lane[l] + s * sum;
    }
  }
  // The lanes are added pairwise, then the bias is added last.
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + bias;
}

DequantisedOutput dequantisedOutput(const float* x, const std::vector<uint8_t>& nibble,
                                    const std::vector<__fp16>& scale, int K, int n, double bias) {
  DequantisedOutput out{bias, 0, 0};
  for (int b = 0; b < K / kBlock; ++b) {
    double block_max = 0, weight_sum = 0;
    for (int k = b * kBlock; k < (b + 1) * kBlock; ++k) {
      // Each weight is dequantised in double from its block's fp16 scale.
      const double w = (nibble[n * K + k] - 8) * static_cast<double>(scale[n * (K / kBlock) + b]);
      out.value += w * x[k];
      out.magnitude += std::fabs(w * x[k]);
      block_max = std::max(block_max, std::fabs(static_cast<double>(x[k])));
      weight_sum += std::fabs(w);
    }
    // sum |w| * max|x| / 254 is half of the int8 step max|x| / 127. Example: block_max = 2.54
    // gives a step of 0.02, so each weight's |w| counts 0.01.
    out.half_step += weight_sum * block_max / 254;
  }
  return out;
}

}  // namespace nolkref
