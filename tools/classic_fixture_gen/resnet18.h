// ResNet-18 for 64 x 64 images:
//   conv1     Conv2d 7x7 stride 2, 3 -> 64, batch norm, ReLU                     [N, 64, 32, 32]
//   maxpool   3x3 stride 2 pad 1                                                [N, 64, 16, 16]
//   layer1-4  two basic blocks each, 64, 128, 256, 512 channels, the first block of layers 2-4 at
//             stride 2 with a 1x1 stride-2 convolution and batch norm on the shortcut; a basic block is
//             3x3 conv, batch norm, ReLU, 3x3 conv, batch norm, then the shortcut added and ReLU
//                                                                               [N, 512, 2, 2]
//   pool      global average pooling                                           [N, 512, 1, 1]
//   logits    FullyConnected 512 -> 102 classes, bias                           [N, 102, 1, 1]
// Batch norms are folded into the convolutions of the fp32 model.
#pragma once

#include <cstdint>

#include "tools/classic_fixture_gen/natural_net.h"

namespace nolkfixture {

struct ResNet18 {
  static constexpr int kInputSize = 64, kClasses = 102;
};

NaturalNet resnet18Weights(uint32_t seed = 18);

}  // namespace nolkfixture
