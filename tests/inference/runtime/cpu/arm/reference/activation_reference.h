// Double-precision models of the activation codes, written from their definitions (no code shared with
// the kernels): 1 ReLU, 2 ReLU6, 4 TanH, 5 Sigmoid, 6 ELU, 7 HardSwish, 8 HardSigmoid; code 0 and any
// code the engine does not compute give x.
#pragma once

#include <string>

namespace nolkref {

double activationReference(int code, double x);

// The accuracy a float kernel of `code` must reach against the reference: TanH is a rational
// approximation, the others are exact up to float rounding.
double activationTolerance(int code, double reference);

// The error text (after the file and function) the engine logs for a code it does not compute: 3, and
// any code outside 0..8.
std::string uncomputedActivationMessage(int code);

}  // namespace nolkref
