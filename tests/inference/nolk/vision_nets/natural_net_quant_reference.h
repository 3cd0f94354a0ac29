// An 8-bit net of natural weights in int64, layer by layer from its layer list through the integer
// models of its layers; shares no code with the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/classic_fixture_gen/natural_net_quant.h"

namespace nolkref {

// The last layer's output codes [n, C] for `input` [n, in_channels, in_size, in_size] floats in NCHW.
std::vector<int64_t> naturalNetQuantReference(const nolkfixture::NaturalNetQuant& q, const std::vector<float>& input,
                                              int n);

}  // namespace nolkref
