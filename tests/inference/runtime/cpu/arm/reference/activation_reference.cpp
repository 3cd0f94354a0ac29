#include "reference/activation_reference.h"

#include <algorithm>
#include <cmath>

namespace nolkref {

double activationReference(int code, double x) {
  const double hard = std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0;
  switch (code) {
    case 1:
      return std::max(x, 0.0);
    case 2:
      return std::min(std::max(x, 0.0), 6.0);
    case 4:
      return std::tanh(x);
    case 5:
      return 1.0 / (1.0 + std::exp(-x));
    case 6:
      return x < 0.0 ? std::expm1(x) : x;
    case 7:
      return x * hard;
    case 8:
      return hard;
    default:
      return x;
  }
}

double activationTolerance(int code, double reference) {
  // The rational TanH is furthest from tanh at |x| = 5 (1.006e-4), and its clamp to ±1 beyond that is
  // closer still.
  if (code == 4) return 1.2e-4;
  return 4e-7 * std::max(1.0, std::fabs(reference));
}

std::string uncomputedActivationMessage(int code) {
  return code == 3 ? "Prelu_c data is nullptr" : "doActivation not support " + std::to_string(code) + " type";
}

}  // namespace nolkref
