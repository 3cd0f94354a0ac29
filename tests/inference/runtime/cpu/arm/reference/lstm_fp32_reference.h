// Double-precision model of the recurrent gate products, written from the 4-row packed weight layout and
// sharing no code with the kernels.
#pragma once

#include <cstdint>
#include <vector>

#include "reference/nc4hw4_fp32_reference.h"

namespace nolkref {

// Index of element (row, column) in a 4-row packed matrix with `columnBlocks` column blocks.
int64_t packedIndex(int64_t row, int64_t column, int64_t columnBlocks);

// bias[r] + sum_c wIn(r, c)*x[c] + sum_c wRec(r, c)*h[c] for rows [0, 4*rowBlocks), wIn and wRec packed
// with inBlocks and hiddenBlocks column blocks.
std::vector<DoubleSum> lstmGates(const float* x, const float* wIn, const float* bias, const float* h,
                                 int64_t inBlocks, int64_t hiddenBlocks, const float* wRec, int64_t rowBlocks);

}  // namespace nolkref

namespace nolkref {

// One LSTM direction over T rows of x (I values each), in double: gates i, f, g, o from row-major
// wIh [4H][I], wHh [4H][H] and bias [4H]; zero initial states; `reverse` walks the rows from the last.
// Returns T rows of H hidden values, row t belonging to input row t.
std::vector<double> lstmDirection(const std::vector<float>& x, int steps, int inputs, const std::vector<float>& wIh,
                                  const std::vector<float>& wHh, const std::vector<float>& bias, int hidden,
                                  bool reverse);

// One LSTM step in double: gates i, f, g, o from row-major wIh [4H][I] (I = x.size()), wHh [4H][H]
// and bias [4H], `forgetBias` added to f before its sigmoid; h and c (H values each) advance in place.
void lstmStep(const std::vector<double>& x, const std::vector<float>& wIh, const std::vector<float>& wHh,
              const std::vector<float>& bias, double forgetBias, std::vector<double>* h, std::vector<double>* c);

// One GRU step in double: gates z, r, n from row-major wIh [3H][I] (I = x.size()) and wHh [3H][H], input
// biases bIh [3H] and recurrent biases bHh [3H]; h advances in place to (1 - z) n + z h, where
// n = tanh(Wn x + bn + r (Un h + un)).
void gruStep(const std::vector<double>& x, const std::vector<float>& wIh, const std::vector<float>& wHh,
             const std::vector<float>& bIh, const std::vector<float>& bHh, std::vector<double>* h);

}  // namespace nolkref
