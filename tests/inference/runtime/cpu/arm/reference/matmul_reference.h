// Double-precision models of the attention products, sharing no code with the kernels. Each returns the
// exact value and sum |terms| (the scale of the rounding error a float kernel may make).
#pragma once

namespace nolkref {

struct DotResult {
  double value, magnitude;
};

// sum_{k<K} a[k*sa] * b[k*sb]
DotResult dot(const float* a, int sa, const float* b, int sb, int K);

}  // namespace nolkref
