// The 8-bit (NC8HW8) variants of a net of natural weights, quantised from its batch-norm-folded weights
// (see quant_layers.h) on the double activations of a fixed calibration batch. Pooling keeps the
// quantisation of its input. FullyConnected has fp32 kernels only, so the 8-bit net takes its classifier
// as the equivalent 1x1 convolution over the pooled [N, C, 1, 1] map.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/classic_fixture_gen/natural_net.h"
#include "tools/classic_fixture_gen/quant_layers.h"

namespace nolkfixture {

struct NaturalNetQuant {
  bool is_signed = true;          // int8, else uint8
  NaturalNet net;                 // the net's layers, the classifier as a 1x1 convolution
  QuantParams data;               // the input image
  std::vector<QuantConv> layers;  // per layer of `net`: its output quantisation, and weights for convolutions
};

// Every layer's double activations on the fixed calibration batch, by layer name; computed once for
// both variants.
std::map<std::string, std::vector<double>> naturalNetCalibration(const NaturalNet& net);

// `is_signed` chooses the int8 variant, otherwise the uint8 one.
NaturalNetQuant quantiseNaturalNet(const NaturalNet& net, const std::map<std::string, std::vector<double>>& calibration,
                                   bool is_signed);

// The NC8HW8 lite model for inputs of up to `max_batch` images; kernels packed into the 8-bit convolution
// layout, per-channel arrays padded to whole blocks of 8.
nolktest::ClassicModel naturalNetQuantModel(const NaturalNetQuant& q, int max_batch = 2);

}  // namespace nolkfixture
