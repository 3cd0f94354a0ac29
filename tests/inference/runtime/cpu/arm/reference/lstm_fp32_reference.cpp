#include "reference/lstm_fp32_reference.h"

#include <cmath>

namespace nolkref {
namespace {

void addTerm(double term, DoubleSum* out) {
  out->value += term;
  out->magnitude += std::fabs(term);
  ++out->terms;
}

}  // namespace

int64_t packedIndex(int64_t row, int64_t column, int64_t columnBlocks) {
  return (row / 4) * 16 * columnBlocks + (column / 4) * 16 + (column % 4) * 4 + row % 4;
}

std::vector<DoubleSum> lstmGates(const float* x, const float* wIn, const float* bias, const float* h,
                                 int64_t inBlocks, int64_t hiddenBlocks, const float* wRec, int64_t rowBlocks) {
  std::vector<DoubleSum> out(static_cast<size_t>(4 * rowBlocks));
  for (int64_t row = 0; row < 4 * rowBlocks; ++row) {
    DoubleSum* o = &out[static_cast<size_t>(row)];
    addTerm(bias[row], o);
    for (int64_t c = 0; c < 4 * inBlocks; ++c) {
      addTerm(static_cast<double>(wIn[packedIndex(row, c, inBlocks)]) * x[c], o);
    }
    for (int64_t c = 0; c < 4 * hiddenBlocks; ++c) {
      addTerm(static_cast<double>(wRec[packedIndex(row, c, hiddenBlocks)]) * h[c], o);
    }
  }
  return out;
}

std::vector<double> lstmDirection(const std::vector<float>& x, int steps, int inputs, const std::vector<float>& wIh,
                                  const std::vector<float>& wHh, const std::vector<float>& bias, int hidden,
                                  bool reverse) {
  auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  std::vector<double> h(static_cast<size_t>(hidden), 0.0), c(static_cast<size_t>(hidden), 0.0);
  std::vector<double> out(static_cast<size_t>(steps) * hidden);
  std::vector<double> gate(4 * static_cast<size_t>(hidden));
  for (int s = 0; s < steps; ++s) {
    const int t = reverse ? steps - 1 - s : s;
    for (int row = 0; row < 4 * hidden; ++row) {
      double v = bias[row];
      for (int k = 0; k < inputs; ++k) v += static_cast<double>(wIh[row * inputs + k]) * x[t * inputs + k];
      for (int k = 0; k < hidden; ++k) v += static_cast<double>(wHh[row * hidden + k]) * h[k];
      gate[row] = v;
    }
    for (int k = 0; k < hidden; ++k) {
      const double i = sigmoid(gate[k]), f = sigmoid(gate[hidden + k]);
      const double g = std::tanh(gate[2 * hidden + k]), o = sigmoid(gate[3 * hidden + k]);
      c[k] = f * c[k] + i * g;
      h[k] = o * std::tanh(c[k]);
      out[static_cast<size_t>(t) * hidden + k] = h[k];
    }
  }
  return out;
}

}  // namespace nolkref
