// The SSD-style detector on its natural weights: the convolutions through the double convolution
// reference (each layer's output rounded to float), the class softmax in double, then the float decode
// and suppression models of the detection op tests.
#pragma once

#include <vector>

#include "detection_reference.h"
#include "tools/classic_fixture_gen/ssd_head.h"

namespace nolkref {

struct SsdHeadOutputs {
  std::vector<float> boxes;  // decoded anchors, box-major [42][4]
  std::vector<float> prob;   // class probabilities [6][42]
  std::vector<Detection> detections;
};

// `image` is [1, 3, 32, 32] in NCHW.
SsdHeadOutputs ssdHeadReference(const nolkfixture::SsdHead& net, const std::vector<float>& image);

// How far the candidates stay from the decisions a small rounding difference could flip: the smallest
// gap between two candidates' scores, between a candidate's best and second-best class, and between
// the IoU of two clipped candidates and the suppression threshold.
struct NmsMargins {
  double score, cls, iou;
};
NmsMargins nmsMargins(const std::vector<float>& boxes, const std::vector<float>& prob, int classes, int count,
                      double iou_threshold);

}  // namespace nolkref
