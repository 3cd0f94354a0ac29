// Pieces the detection leaves share: one image's NC4HW4 <-> NHWC conversion, greedy overlap
// suppression over boxes ordered by score, and the fixed-size result outputs.
#pragma once

#include <cstdint>
#include <vector>

#include "inference/core/container.h"

namespace nolkllm {

// One image of C channels over `positions` (H x W): NC4HW4 element (c, i) at (c / 4) * 4 * positions
// + 4 * i + c % 4, NHWC element at i * C + c. The padding lanes of the NC4HW4 side are neither read nor
// written.
void nc4hw4ToNhwcFp32(const float* src, float* dst, int64_t channels, int64_t positions, int threads);
void nhwcToNc4hw4Fp32(const float* src, float* dst, int64_t channels, int64_t positions, int threads);

// Corner box (y0, x0, y1, x1) or any (a0, a1, a2, a3) with a0 < a2 and a1 < a3.
struct DetectionBox {
  float a0, a1, a2, a3;
};

// Greedy suppression over boxes already ordered best first: box l is selected when no earlier
// selected box overlaps it by IoU > `iou_threshold` (strictly); a box with a non-positive area
// neither suppresses nor is suppressed. Stops after `limit` selections. Returns the selected positions.
std::vector<int> greedySuppress(const std::vector<DetectionBox>& boxes, int limit, float iou_threshold);

// One detection as the suppression ops write it: box, class id and score.
struct Detection {
  DetectionBox box;
  float cls;
  float score;
};

// The three result outputs of a suppression op (boxes [., 4, 100, .], classes and scores
// [., ., 100, .]): false when their shapes are not those.
bool detectionOutputShapesValid(const FeatureMap* const outputs[3]);

// Floats the NC4HW4 block of a result output holds: channels rounded up to 4, times H x W.
int64_t detectionOutputExtent(const FeatureMap* output);

// Writes the detections into slots 0 .. 99 of the three result outputs (NC4HW4 of each output's own
// channels and positions), zeros in the slots after them.
void writeDetectionOutputs(const std::vector<Detection>& detections, const FeatureMap* const outputs[3],
                           float* const data[3], int threads);

}  // namespace nolkllm
