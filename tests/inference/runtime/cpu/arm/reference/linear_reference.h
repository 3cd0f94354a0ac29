// Scalar models of the linear-layer arithmetic, written from the operation order the engine documents and
// sharing no code with the kernels. Weights are given unpacked: nibble[n*K + k] in 0..15 stands for
// (nibble - 8) * scale[n*B + b] with b = k / 32; the packers lay them out as the kernels read them.
#pragma once

#include <cstdint>
#include <vector>

namespace nolkref {

constexpr int kBlock = 32;

float roundToFp16(float v);
uint16_t fp16Bits(float v);

// One row of K inputs quantised in natural order: q[k], scales[b].
struct QuantRow {
  std::vector<int8_t> q;
  std::vector<__fp16> scales;
};
QuantRow quantizeRowFp32(const float* x, int K);
// Exact integer product of inputs [k0, k0 + len) of channel n with the quantised row.
int32_t blockSum(const QuantRow& row, const std::vector<uint8_t>& nibble, int K, int n, int k0, int len);

// Weight packers for 4-bit layouts 0 and 2 (data bytes, and fp16 scale planes from [N][B] scales), over
// the whole blocks; layout 2 needs N % 8 == 0.
std::vector<uint8_t> packLayout0(const std::vector<uint8_t>& nibble, int K, int N);
std::vector<uint8_t> packLayout2(const std::vector<uint8_t>& nibble, int K, int N);
std::vector<__fp16> packScalesLayout2(const std::vector<__fp16>& scale, int B, int N);

// Exact model of one output of the fp32-leaf layout-2 kernel (fp16-rounded combined scale, fp32
// accumulator starting at the bias, separate multiply and add per block).
float layout2OutputFp32(const QuantRow& row, const std::vector<uint8_t>& nibble,
                        const std::vector<__fp16>& scale, int K, int n, float bias);
// Exact model of one output of the fp32-leaf layout-0 kernel (four lanes of 8 inputs, fp32 scale product).
float layout0OutputFp32(const QuantRow& row, const std::vector<uint8_t>& nibble,
                        const std::vector<__fp16>& scale, int K, int n, float bias);

// Double-precision product of one row with dequantised 4-bit weights over the whole blocks, plus bias,
// with the two error scales of int8 activations: sum |w * x| and half a quantisation step per input,
// sum |w| * max|x of its block| / 254.
struct DequantisedOutput {
  double value, magnitude, half_step;
};
DequantisedOutput dequantisedOutput(const float* x, const std::vector<uint8_t>& nibble,
                                    const std::vector<__fp16>& scale, int K, int n, double bias);

// Double-precision dot product of x with a float weight row, plus bias; `magnitude` receives sum |w * x|.
template <class W>
double floatOutput(const float* x, const W* w, int K, double bias, double* magnitude) {
  double s = 0, m = 0;
  for (int k = 0; k < K; ++k) {
    const double p = static_cast<double>(x[k]) * static_cast<double>(static_cast<float>(w[k]));
    s += p;
    m += p < 0 ? -p : p;
  }
  *magnitude = m;
  return s + bias;
}

}  // namespace nolkref
