// The tiny classifier the classic road is checked with end to end, from natural fixed-seed weights:
//   data [N, 3, 32, 32]
//   conv1    Conv2d 3x3 stride 2 pad 1, 3 -> 12, bias, ReLU6        [N, 12, 16, 16]
//   dw       Depthwise 3x3 pad 1, bias, ReLU                        [N, 12, 16, 16]
//   expand   Conv2d 1x1 12 -> 20, bias, ReLU6                       [N, 20, 16, 16]
//   project  Conv2d 1x1 20 -> 12, bias                              [N, 12, 16, 16]
//   add      project + dw                                           [N, 12, 16, 16]
//   pool     average Pooling over the whole 16 x 16 plane           [N, 12, 1, 1]
//   logits   Conv2d 1x1 12 -> 10, bias                              [N, 10, 1, 1]
//   prob     Softmax over the channels                              [N, 10, 1, 1]
// The natural weights (OIHW kernels, one bias per output channel) are kept apart from the packing, so
// 8-bit variants of the net can quantise the same weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"

namespace nolkfixture {

// One convolution's natural weights: kernel [o, i, kh, kw] (i = 1 for the depthwise layer), bias [o].
struct ConvWeights {
  int o, i, kh, kw;
  std::vector<float> kernel;
  std::vector<float> bias;
};

struct TinyCnn {
  static constexpr int kInputChannels = 3, kInputSize = 32, kClasses = 10;
  ConvWeights conv1, dw, expand, project, logits;
};

// Weights drawn uniformly from +-1 / sqrt(fan-in) by a fixed-seed generator, biases from +-0.1.
TinyCnn tinyCnnWeights(uint32_t seed = 50);

// The fp32 NC4HW4 lite model of the net for inputs of up to `max_batch` images (pytorch rules), the
// kernels packed into the fp32 convolution layout and every per-channel array padded to whole blocks.
nolktest::ClassicModel tinyCnnFp32Model(const TinyCnn& net, int max_batch = 2);

// The natural weights as one little-endian float32 stream, layer by layer in net order (conv1, dw,
// expand, project, logits), each as its kernel (OIHW) then its bias.
std::vector<uint8_t> naturalWeightsDump(const TinyCnn& net);

}  // namespace nolkfixture
