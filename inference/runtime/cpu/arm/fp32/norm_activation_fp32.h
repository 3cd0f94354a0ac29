// The activation a normalisation leaf applies after its own step, unless its kernel `fused` it:
// doActivation in place for every code doActivation computes; other codes leave the data as it is.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/arm/fp32/activation_fp32.h"

namespace nolkllm {

inline void applyUnfusedActivation(int activation, bool fused, float* data, int64_t count) {
  if (!fused && activation != 0 && activationComputes(activation)) {
    doActivation(activation, data, data, count);
  }
}

}  // namespace nolkllm
