// The UNet-style segmenter on its natural weights, layer by layer through the scalar references of the
// kernel tests (convolution, transposed convolution, pooling, bilinear resize), in double precision
// with each layer's output rounded to float.
#pragma once

#include <vector>

#include "tools/classic_fixture_gen/unet.h"

namespace nolkref {

// `input` is [n, 3, 20, 24] in NCHW; returns the logits [n, 3, 20, 24].
std::vector<float> unetReference(const nolkfixture::Unet& net, const std::vector<float>& input, int n);

}  // namespace nolkref
