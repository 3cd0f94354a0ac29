// The 8-bit (NC8HW8) variants of the tiny classifier, quantised from the same natural weights:
//   int8: weights symmetric with one scale per output channel;
//   uint8: weights with one scale and zero point per tensor, from the tensor's range.
// Every feature map's scale and zero point are calibrated on the double activations of a fixed image
// batch. The 8-bit convolutions apply no fused activation, so ReLU and ReLU6 come from the output ranges
// (from 0, and up to at most 6); pooling keeps the scale of its input, and the softmax output has the
// fixed scale 1/256 (zero point -128 for int8, 0 for uint8).
#pragma once

#include <cstdint>
#include <vector>

#include "tools/classic_fixture_gen/tiny_cnn.h"

namespace nolkfixture {

struct QuantParams {
  float scale = 1.0f;
  int32_t zero_point = 0;
};

// One convolution quantised: kernel codes [o, i, kh, kw] (i = 1 for the depthwise layer), int32 bias
// codes of scale input scale x weight scale, and the layer's output quantisation.
struct QuantConv {
  int o = 0, i = 0, kh = 0, kw = 0;
  std::vector<int32_t> kernel;
  std::vector<int32_t> bias;
  std::vector<float> weight_scales;  // one per output channel (int8) or one for the tensor (uint8)
  int32_t weight_zero_point = 0;
  QuantParams output;
};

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
