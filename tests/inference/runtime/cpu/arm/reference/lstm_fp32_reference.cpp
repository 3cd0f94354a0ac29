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

}  // namespace nolkref
