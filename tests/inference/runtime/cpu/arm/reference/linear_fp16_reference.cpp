/*
 * fp16 counterparts of the linear references. They quantise an fp16 row into int8 blocks with fp16
 * scales, model single outputs of the int8-activation layout-2 and layout-0 kernels and of the
 * fp16-activation kernel, and pack weights into the two fp16-activation forms. All fp16 arithmetic
 * goes through the single-rounding helpers of fp16_reference.h, so results depend on the exact
 * order of operations written here.
 */
#include "reference/linear_fp16_reference.h"

#include <algorithm>
#include <cmath>

#include "reference/fp16_reference.h"

namespace nolkref {

QuantRow quantizeRowFp16(const __fp16* x, int K) {
  // Trailing K % 32 inputs are dropped. An all-zero block gets d = 0 and r = 0, so its q values
  // are all 0.
  const int B = K / kBlock;
  QuantRow row;
  row.q.assign(static_cast<size_t>(B) * kBlock, 0);
  for (int b = 0; b < B; ++b) {
    double m = 0;
    for (int i = 0; i < kBlock; ++i) m = std::max(m, std::fabs(static_cast<double>(x[b * kBlock + i])));
    const __fp16 d = static_cast<__fp16>(m / 127.0);
    // The reciprocal is taken from the fp16-rounded scale and rounded to fp16 again.
    const __fp16 r = static_cast<double>(d) != 0 ? static_cast<__fp16>(1.0 / static_cast<double>(d))
                                                 : static_cast<__fp16>(0.0);
    row.scales.push_back(d);
    for (int i = 0; i < kBlock; ++i) {
      // The product is rounded in fp16, then to an integer with ties to even; the clamp keeps that
      // result in int8 range.
      const int16_t v = toInt16F16(mulF16(x[b * kBlock + i], r));
      row.q[b * kBlock + i] = static_cast<int8_t>(std::min<int16_t>(127, std::max<int16_t>(-128, v)));
    }
  }
  return row;
}

__fp16 layout2OutputFp16(const QuantRow& row, const std::vector<uint8_t>& nibble, const std::vector<__fp16>& scale,
                         int K, int n, __fp16 bias) {
  const int B = K / kBlock;
  __fp16 acc = bias;
  for (int b = 0; b < B; ++b) {
    // The combined scale is rounded once to fp16. The block's exact sum is saturated to int16,
    // rounded to fp16 and fused into the accumulator, which starts at the bias.
    const __fp16 S = mulF16(row.scales[b], scale[n * B + b]);
    acc = fmaF16(S, int32SatToF16(blockSum(row, nibble, K, n, b * kBlock, kBlock)), acc);
  }
  return acc;
}

__fp16 layout0OutputFp16(const QuantRow& row, const std::vector<uint8_t>& nibble, const std::vector<__fp16>& scale,
                         int K, int n, __fp16 bias) {
  const int B = K / kBlock;
  __fp16 lane[4] = {0, 0, 0, 0};
  for (int b = 0; b < B; ++b) {
    const __fp16 s = mulF16(row.scales[b], scale[n * B + b]);
    for (int l = 0; l < 4; ++l) {
      // Lane l takes inputs 8l..8l+7 of every block and accumulates across blocks on its own.
      lane[l] = fmaF16(s, int32SatToF16(blockSum(row, nibble, K, n, b * kBlock + 8 * l, 8)), lane[l]);
    }
  }
  // The lanes are summed left to right in float, ((l0 + l1) + l2) + l3, then rounded to fp16 and
  // added to the bias.
  const float y = ((static_cast<float>(lane[0]) + static_cast<float>(lane[1])) + static_cast<float>(lane[2])) +
                  static_cast<float>(lane[3]);
  return addF16(bias, static_cast<__fp16>(y));
}

__fp16 fp16ActOutput(const __fp16* x, const WidenedWeights& w, int inputs, int n, __fp16 bias) {
  __fp16 lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int blocks = (inputs + kBlock - 1) / kBlock;
  for (int b = 0; b < blocks; ++b) {
    for (int m = 0; m < 4; ++m) {
      for (int j = 0; j < 8; ++j) {
        // Example: b = 0, j = 1, m = 2 gives k = 6. Because m is the outer loop, each lane
        // receives its four inputs in order of m.
        const int k = b * kBlock + 4 * j + m;
        // Padded inputs pair a zero weight with a zero input, so the fused multiply-add leaves the
        // lane unchanged.
        const __fp16 xk = k < inputs ? x[k] : static_cast<__fp16>(0.0);
        const __fp16 wk = k < inputs ? w.at(n, k) : static_cast<__fp16>(0.0);
        lane[j] = fmaF16(wk, xk, lane[j]);
      }
    }
  }
  float s = 0;
  // s starts from lane 0 and adds lanes 1..7 in order.
  for (int j = 0; j < 8; ++j) s = j == 0 ? static_cast<float>(lane[0]) : s + static_cast<float>(lane[j]);
  return addF16(bias, static_cast<__fp16>(s));
}

std::vector<uint8_t> packQuadQ4(const std::vector<uint8_t>& nibble, int K, int N) {
  std::vector<uint8_t> data(static_cast<size_t>(N) * K / 2, 0);
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < K / kBlock * kBlock; ++k) {
      const int b = k / kBlock, i = k % kBlock, j = i / 4, m = i % 4;
      // Each block takes 16 bytes. Input i = 4j + m goes to byte j when m < 2 and to byte 8 + j
      // otherwise, in the low nibble for even m. Example: i = 6 gives byte 9, low nibble.
      uint8_t& byte = data[static_cast<size_t>(n) * K / 2 + 16 * b + (m < 2 ? j : 8 + j)];
      // Nibbles are ORed into zeroed bytes, so each must be in 0..15.
      byte |= (m % 2 == 0) ? nibble[n * K + k] : nibble[n * K + k] << 4;
    }
  }
  return data;
}

std::vector<int8_t> packInt8Planes(const std::vector<int8_t>& value, int K, int N) {
  std::vector<int8_t> data(static_cast<size_t>(N) * K, 0);
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < K / kBlock * kBlock; ++k) {
      const int b = k / kBlock, i = k % kBlock, j = i / 4, m = i % 4;
      // Input i = 4j + m of a block goes to position 8m + j, so the 8 bytes of plane m hold the
      // m-th input of each group of four. Example: i = 6 lands at 17.
      data[static_cast<size_t>(n) * K + 32 * b + 8 * m + j] = value[n * K + k];
    }
  }
  return data;
}

}  // namespace nolkref
