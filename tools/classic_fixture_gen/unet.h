// A small UNet-style segmenter, checked end to end from natural fixed-seed weights:
//   data    [N, 3, 20, 24]
//   enc1    Conv2d 3x3 pad 1, 3 -> 6, ReLU                       [N, 6, 20, 24]
//   pool1   max Pooling 2x2 stride 2                              [N, 6, 10, 12]
//   enc2    Conv2d 3x3 pad 1, 6 -> 12, ReLU                      [N, 12, 10, 12]
//   pool2   max Pooling 2x2 stride 2                              [N, 12, 5, 6]
//   mid     Conv2d 3x3 pad 1, 12 -> 16, ReLU                     [N, 16, 5, 6]
//   up2     DeConv2D 4x4 stride 2 pad 1, 16 -> 10, bias, ReLU     [N, 10, 10, 12]
//   cat2    Concat (up2, enc2) over the channels                  [N, 22, 10, 12]
//   dec2    Conv2d 3x3 pad 1, 22 -> 10, ReLU                     [N, 10, 10, 12]
//   up1     ResizeBilinear x2, half-pixel centres                 [N, 10, 20, 24]
//   cat1    Concat (up1, enc1) over the channels                  [N, 16, 20, 24]
//   dec1    Conv2d 3x3 pad 1, 16 -> 8, ReLU                      [N, 8, 20, 24]
//   logits  Conv2d 1x1 8 -> 3, per-pixel class logits             [N, 3, 20, 24]
// Channel counts off the 4-lane grid make both concatenations take their general path.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"
#include "tools/classic_fixture_gen/net_layers.h"

namespace nolkfixture {

struct Unet {
  static constexpr int kInputChannels = 3, kHeight = 20, kWidth = 24, kClasses = 3;
  ConvWeights enc1, enc2, mid, up2, dec2, dec1, logits;  // up2's kernel is [10, 16, 4, 4]
};

// Weights at the ReLU-preserving bound (gain sqrt(6) over the taps each output sums).
Unet unetWeights(uint32_t seed = 60);

// The fp32 NC4HW4 lite model (pytorch rules) for inputs of up to `max_batch` images; output "logits".
nolktest::ClassicModel unetFp32Model(const Unet& net, int max_batch = 2);

// The natural weights as little-endian float32, layer by layer in the order of the struct, each its
// kernel then its bias.
std::vector<uint8_t> unetWeightsDump(const Unet& net);

}  // namespace nolkfixture
