/*
 * Holds the scalar math of an LSTM step: a sigmoid whose sum and quotient are taken in double, the
 * gate nonlinearities, and the cell update. The gates must pass through lstmGateNonlinearities
 * before lstmCellUpdate reads them and the h it filled.
 */
#include "inference/runtime/cpu/arm/fp32/recurrent_fp32.h"

#include <cmath>

namespace nolkllm {

float recurrentSigmoid(float v) {
  const float e = expf(-v);
  return static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
}

void lstmGateNonlinearities(const LstmGates& gates, float forget_bias, float* h, int64_t hidden, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  // Only hidden / 4 whole groups are processed, so lanes past the last multiple of 4 are not
  // touched.
  for (int64_t group = 0; group < hidden / 4; ++group) {
    // Each lane reads and writes only its own index, so groups can run on separate threads with
    // nothing shared.
    for (int64_t k = 4 * group; k < 4 * group + 4; ++k) {
      gates.input[k] = recurrentSigmoid(gates.input[k]);
      gates.forget[k] = recurrentSigmoid(gates.forget[k] + forget_bias);
      gates.cell[k] = tanhf(gates.cell[k]);
      h[k] = recurrentSigmoid(gates.output[k]);
    }
  }
}

void lstmCellUpdate(const LstmGates& gates, float* c, float* h, int64_t hidden, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
  for (int64_t group = 0; group < hidden / 4; ++group) {
    for (int64_t k = 4 * group; k < 4 * group + 4; ++k) {
      const float kept = gates.forget[k] * c[k];
      const float added = gates.input[k] * gates.cell[k];
      c[k] = kept + added;
      h[k] = tanhf(c[k]) * h[k];
    }
  }
}

}  // namespace nolkllm
