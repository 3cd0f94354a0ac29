// The tiny classifier in double precision on its natural weights, written from the layers' definitions
// and sharing no code with the engine or the weight packers.
#pragma once

#include <vector>

#include "tools/classic_fixture_gen/tiny_cnn.h"

namespace nolkref {

struct TinyCnnOutputs {
  std::vector<double> logits;  // [n, 10]
  std::vector<double> prob;    // [n, 10]
};

// `input` is [n, 3, 32, 32] in NCHW.
TinyCnnOutputs tinyCnnReference(const nolkfixture::TinyCnn& net, const std::vector<float>& input, int n);

}  // namespace nolkref
