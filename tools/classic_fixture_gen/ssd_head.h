// An SSD-style detector, checked end to end from natural fixed-seed weights (one image):
//   data     [1, 3, 32, 32]
//   conv1    Conv2d 3x3 stride 2 pad 1, 3 -> 8, ReLU              [1, 8, 16, 16]
//   conv2    Conv2d 3x3 stride 2 pad 1, 8 -> 12, ReLU             [1, 12, 8, 8]
//   conv3    Conv2d 3x3 stride 2 pad 1, 12 -> 16, ReLU            [1, 16, 4, 4]   feature map 0
//   conv4    Conv2d 3x3 stride 2 pad 1, 16 -> 16, ReLU            [1, 16, 2, 2]   feature map 1
//   conv5    Conv2d 3x3 stride 2 pad 1, 16 -> 16, ReLU            [1, 16, 1, 1]   feature map 2
//   per feature map f and anchor shape a (two per position, layer names loc<f><a>, conf<f><a>):
//     loc    Conv2d 3x3 pad 1 -> 4 box regressions (ty, tx, th, tw)  [1, 4, Hf, Wf]
//     conf   Conv2d 3x3 pad 1 -> 6 class logits, 0 the background    [1, 6, Hf, Wf]
//   loc      Concat of the loc heads over the rows                    [1, 4, 42, 1]
//   conf     Concat of the conf heads over the rows                   [1, 6, 42, 1]
//   boxes    Decode against the anchor table                          [1, 4, 42, 1]
//   prob     Softmax over the classes                                 [1, 6, 42, 1]
//   nms      BatchMultiClassNonMaxSuppression: nms_0 boxes [1, 4, 100, 1], nms_1 classes, nms_2 scores
//            [1, 1, 100, 1], nms_3 the count [1, 1, 1, 1]
// Anchor k runs over the feature maps, then the shapes, then the rows and columns of the map. Boxes are
// (ymin, xmin, ymax, xmax) in image fractions.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/classic_fixture/classic_model.h"
#include "tools/classic_fixture_gen/net_layers.h"

namespace nolkfixture {

struct SsdHead {
  static constexpr int kInputChannels = 3, kInputSize = 32, kClasses = 6, kShapes = 2, kAnchors = 42;
  static constexpr int kMaps = 3, kMapSize[kMaps] = {4, 2, 1}, kMapChannels[kMaps] = {16, 16, 16};
  ConvWeights backbone[5];
  std::vector<ConvWeights> loc, conf;  // head f * kShapes + a
  std::vector<float> anchors;          // box-major, anchor k at 4k
};

SsdHead ssdHeadWeights(uint32_t seed = 70);

// The fp32 NC4HW4 lite model (pytorch rules); outputs "boxes", "prob" and "nms".
nolktest::ClassicModel ssdHeadFp32Model(const SsdHead& net);

// Little-endian float32: the backbone layers, then loc and conf of each head in head order, each its
// kernel then its bias; then the anchors, box-major.
std::vector<uint8_t> ssdHeadWeightsDump(const SsdHead& net);

}  // namespace nolkfixture
