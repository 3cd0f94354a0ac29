// Reads an 8-bit net's output back as codes through the exported instance.
#pragma once

#include <cstdint>
#include <vector>

#include "nolk_instance.h"
#include "tools/classic_fixture_gen/quant_layers.h"

namespace nolktest {

// The codes behind output `name` of `count` values: the dequantised floats mapped back through the
// output's quantisation, each float checked to sit on its code. The copy must stop at `count` values.
std::vector<int64_t> outputCodes(NolkLLMInstance& instance, const char* name, size_t count,
                                 const nolkfixture::QuantParams& q);

}  // namespace nolktest
