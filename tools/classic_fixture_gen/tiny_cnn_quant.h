// The 8-bit (NC8HW8) variants of the tiny classifier, quantised from the same natural weights (see
// quant_layers.h) on the double activations of a fixed image batch; pooling keeps the scale of its
// input, and the softmax output has the fixed scale 1/256 (zero point -128 for int8, 0 for uint8).
#pragma once

#include <cstdint>
#include <vector>

#include "tools/classic_fixture_gen/quant_layers.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"

namespace nolkfixture {

struct TinyCnnQuant {
  bool is_signed = true;  // int8, else uint8
  QuantParams data;       // the input image
  QuantConv conv1, dw, expand, project, logits;
  QuantParams add;        // also the pooled map's
  QuantParams prob;
};

// `is_signed` chooses the int8 variant, otherwise the uint8 one.
TinyCnnQuant quantiseTinyCnn(const TinyCnn& net, bool is_signed);

// The NC8HW8 lite model of a quantised net for inputs of up to `max_batch` images; kernels packed into the
// 8-bit convolution layout, per-channel arrays padded to whole blocks of 8.
nolktest::ClassicModel tinyCnnQuantModel(const TinyCnnQuant& q, int max_batch = 2);

}  // namespace nolkfixture
