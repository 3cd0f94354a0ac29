/*
 * Computes double-precision reference values for recurrent cells. lstmGates sums gate
 * pre-activations from weights in the 4-row packed layout that packedIndex addresses, and keeps
 * each row's magnitude and term count for fp32 rounding checks. lstmStep and gruStep advance the
 * hidden (and cell) state by one step from row-major weights. lstmDirection runs lstmStep over a
 * whole sequence from zero states, forward or reversed.
 */
#include "reference/lstm_fp32_reference.h"

#include <algorithm>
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
  // Rows and columns group into 4x4 tiles of 16 floats; tiles of one row block lie side by side,
  // and within a tile the column lane is major. Example (row 5, column 6, columnBlocks 2): 1*16*2
  // + 1*16 + 2*4 + 1 = 57.
  return (row / 4) * 16 * columnBlocks + (column / 4) * 16 + (column % 4) * 4 + row % 4;
}

std::vector<DoubleSum> lstmGates(const float* x, const float* wIn, const float* bias, const float* h,
                                 int64_t inBlocks, int64_t hiddenBlocks, const float* wRec, int64_t rowBlocks) {
  std::vector<DoubleSum> out(static_cast<size_t>(4 * rowBlocks));
  for (int64_t row = 0; row < 4 * rowBlocks; ++row) {
    DoubleSum* o = &out[static_cast<size_t>(row)];
    // The bias counts as a term, so each row ends with 1 + 4*inBlocks + 4*hiddenBlocks terms.
    addTerm(bias[row], o);
    for (int64_t c = 0; c < 4 * inBlocks; ++c) {
      // Both factors are widened to double, so each float-by-float product is exact and only the
      // summation can round.
      addTerm(static_cast<double>(wIn[packedIndex(row, c, inBlocks)]) * x[c], o);
    }
    for (int64_t c = 0; c < 4 * hiddenBlocks; ++c) {
      addTerm(static_cast<double>(wRec[packedIndex(row, c, hiddenBlocks)]) * h[c], o);
    }
  }
  return out;
}

namespace {

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Row `row` of a row-major matrix with v.size() columns times v.
double rowTimes(const std::vector<float>& m, size_t row, const std::vector<double>& v) {
  double sum = 0.0;
  for (size_t k = 0; k < v.size(); ++k) sum += static_cast<double>(m[row * v.size() + k]) * v[k];
  return sum;
}

}  // namespace

void lstmStep(const std::vector<double>& x, const std::vector<float>& wIh, const std::vector<float>& wHh,
              const std::vector<float>& bias, double forgetBias, std::vector<double>* h, std::vector<double>* c) {
  const size_t hidden = h->size();
  std::vector<double> gate(4 * hidden);
  // Gate rows come in blocks of `hidden`, ordered i, f, g, o, which the indices below rely on.
  for (size_t row = 0; row < 4 * hidden; ++row) gate[row] = bias[row] + rowTimes(wIh, row, x) + rowTimes(wHh, row, *h);
  for (size_t k = 0; k < hidden; ++k) {
    // forgetBias shifts f inside the sigmoid, not after it.
    const double i = sigmoid(gate[k]), f = sigmoid(gate[hidden + k] + forgetBias);
    const double g = std::tanh(gate[2 * hidden + k]), o = sigmoid(gate[3 * hidden + k]);
    (*c)[k] = f * (*c)[k] + i * g;
    (*h)[k] = o * std::tanh((*c)[k]);
  }
}

void gruStep(const std::vector<double>& x, const std::vector<float>& wIh, const std::vector<float>& wHh,
             const std::vector<float>& bIh, const std::vector<float>& bHh, std::vector<double>* h) {
  const size_t hidden = h->size();
  std::vector<double> next(hidden);
  for (size_t k = 0; k < hidden; ++k) {
    // z and r add both biases outright, but n scales the recurrent product and its bias by r.
    const double z = sigmoid(bIh[k] + rowTimes(wIh, k, x) + bHh[k] + rowTimes(wHh, k, *h));
    const double r = sigmoid(bIh[hidden + k] + rowTimes(wIh, hidden + k, x) + bHh[hidden + k] +
                             rowTimes(wHh, hidden + k, *h));
    const double n = std::tanh(bIh[2 * hidden + k] + rowTimes(wIh, 2 * hidden + k, x) +
                               r * (bHh[2 * hidden + k] + rowTimes(wHh, 2 * hidden + k, *h)));
    // Results go to `next` because every k still reads the old h; updating h in place would feed
    // new values into later rows.
    next[k] = (1.0 - z) * n + z * (*h)[k];
  }
  *h = next;
}

std::vector<double> lstmDirection(const std::vector<float>& x, int steps, int inputs, const std::vector<float>& wIh,
                                  const std::vector<float>& wHh, const std::vector<float>& bias, int hidden,
                                  bool reverse) {
  std::vector<double> h(static_cast<size_t>(hidden), 0.0), c(static_cast<size_t>(hidden), 0.0);
  std::vector<double> out(static_cast<size_t>(steps) * hidden);
  for (int s = 0; s < steps; ++s) {
    // With steps = 3 and reverse set, s = 0, 1, 2 visits t = 2, 1, 0.
    const int t = reverse ? steps - 1 - s : s;
    const std::vector<double> row(x.begin() + t * inputs, x.begin() + (t + 1) * inputs);
    lstmStep(row, wIh, wHh, bias, 0.0, &h, &c);
    // The output is stored at t rather than s, so a reversed pass still lines up with its input
    // rows.
    std::copy(h.begin(), h.end(), out.begin() + static_cast<size_t>(t) * hidden);
  }
  return out;
}

}  // namespace nolkref
