// The tiny classifier in double precision on its natural weights, written from the layers' definitions
// and sharing no code with the engine or the weight packers. The 8-bit variants calibrate their scales
// on its activations.
#pragma once

#include <vector>

#include "tools/classic_fixture_gen/tiny_cnn.h"

namespace nolkref {

// Every layer's output in NCHW, after its activation.
struct TinyCnnOutputs {
  std::vector<double> conv1, dw, expand, project, add;  // [n, 12 or 20, 16, 16]
  std::vector<double> pool;                             // [n, 12]
  std::vector<double> logits;                           // [n, 10]
  std::vector<double> prob;                             // [n, 10]
};

// `input` is [n, 3, 32, 32] in NCHW.
TinyCnnOutputs tinyCnnReference(const nolkfixture::TinyCnn& net, const std::vector<float>& input, int n);

}  // namespace nolkref
