// Pieces the detection leaves share: one image's NC4HW4 <-> NHWC conversion and greedy overlap
// suppression over boxes ordered by score.
#pragma once

#include <cstdint>
#include <vector>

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

}  // namespace nolkllm
