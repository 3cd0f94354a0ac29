// A small lite model with every kind of content: an input layer, a convolution with weights and
// quantisation, a two-output split, tensors, CPU and GPU memory blocks and a weights area.
#pragma once

#include <cstdint>
#include <vector>

namespace nolktest {

std::vector<uint8_t> sampleLiteModel(uint8_t weights_kind = 1);

}  // namespace nolktest
