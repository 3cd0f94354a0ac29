/*
 * Sums strided products in double and returns the exact sum with the sum of |product|, which
 * scales float rounding tolerance.
 */
#include "reference/matmul_reference.h"

#include <cmath>

namespace nolkref {

DotResult dot(const float* a, int sa, const float* b, int sb, int K) {
  DotResult r{0, 0};
  for (int k = 0; k < K; ++k) {
    const double p = static_cast<double>(a[static_cast<long>(k) * sa]) * b[static_cast<long>(k) * sb];
    r.value += p;
    r.magnitude += std::fabs(p);
  }
  return r;
}

}  // namespace nolkref
