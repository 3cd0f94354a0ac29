// MobileNetV2 at width 0.5 for 96 x 96 images, in the standard inverted-residual layout:
//   first     Conv2d 3x3 stride 2, 3 -> 16, batch norm, ReLU6                  [N, 16, 48, 48]
//   blocks    (expansion t, channels c, repeats n, first stride s), channels of the full-width net
//             halved and rounded to multiples of 8:
//             (1, 8, 1, 1) (6, 16, 2, 2) (6, 16, 3, 2) (6, 32, 4, 2) (6, 48, 3, 1) (6, 80, 3, 2) (6, 160, 1, 1)
//             each block: 1x1 expansion to t x in channels with ReLU6 (none when t = 1), 3x3 depthwise
//             with the block's stride and ReLU6, 1x1 projection without activation, every convolution
//             followed by batch norm; the input is added back when the stride is 1 and the channels match
//   last      Conv2d 1x1 160 -> 1280, batch norm, ReLU6                         [N, 1280, 3, 3]
//   pool      global average pooling                                           [N, 1280, 1, 1]
//   logits    FullyConnected 1280 -> 102 classes, bias                          [N, 102, 1, 1]
#pragma once

#include <cstdint>

#include "tools/classic_fixture_gen/natural_net.h"

namespace nolkfixture {

struct MobileNetV2 {
  static constexpr int kInputSize = 96, kClasses = 102;
};

NaturalNet mobileNetV2Weights(uint32_t seed = 60);

}  // namespace nolkfixture
