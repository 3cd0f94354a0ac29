// A classic net of natural weights in double precision, layer by layer from the layer list: the
// scalar convolution and pooling models of the kernel tests (which take each layer's input as float),
// batch norms applied unfolded. Shares no code with the engine or the weight packers.
#pragma once

#include <vector>

#include "tools/classic_fixture_gen/natural_net.h"

namespace nolkref {

// The last layer's output [n, C] for `input` [n, in_channels, in_size, in_size] in NCHW.
std::vector<double> naturalNetReference(const nolkfixture::NaturalNet& net, const std::vector<float>& input, int n);

}  // namespace nolkref
