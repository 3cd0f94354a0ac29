/*
 * Converts one image between NC4HW4 and NHWC, runs greedy IoU suppression over boxes ordered by
 * score, and lays detections into three fixed 100-slot result outputs. writeDetectionOutputs
 * builds each output as a zero-filled NHWC vector, fills slot j at position j, then converts it
 * into the caller's NC4HW4 buffer through nhwcToNc4hw4Fp32. The write indexing assumes the shapes
 * that detectionOutputShapesValid accepts.
 */
#include "inference/runtime/cpu/arm/fp32/detection_common_fp32.h"

#include <algorithm>

namespace nolkllm {

void nc4hw4ToNhwcFp32(const float* src, float* dst, int64_t channels, int64_t positions, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  // Threads split the channels, and each channel writes only its own elements. For example, c = 5
  // reads block 1, lane 1, starting 4 * positions + 1 floats into src.
  for (int64_t c = 0; c < channels; ++c) {
    const float* block = src + (c / 4) * 4 * positions + c % 4;
    for (int64_t i = 0; i < positions; ++i) dst[i * channels + c] = block[4 * i];
  }
}

void nhwcToNc4hw4Fp32(const float* src, float* dst, int64_t channels, int64_t positions, int threads) {
#pragma omp parallel for num_threads(threads) schedule(static)
  for (int64_t c = 0; c < channels; ++c) {
    float* block = dst + (c / 4) * 4 * positions + c % 4;
    for (int64_t i = 0; i < positions; ++i) block[4 * i] = src[i * channels + c];
  }
}

namespace {
float area(const DetectionBox& b) { return (b.a2 - b.a0) * (b.a3 - b.a1); }
}  // namespace

std::vector<int> greedySuppress(const std::vector<DetectionBox>& boxes, int limit, float iou_threshold) {
  const int count = static_cast<int>(boxes.size());
  std::vector<char> active(count, 1);
  std::vector<int> selected;
  // With limit <= 0, the loop never runs and the result is empty.
  for (int l = 0; l < count && static_cast<int>(selected.size()) < limit; ++l) {
    if (!active[l]) continue;
    selected.push_back(l);
    const DetectionBox& a = boxes[l];
    const float area_a = area(a);
    // The negated test also skips a NaN area. Such a box is still selected but clears nothing.
    if (!(area_a > 0.0f)) continue;
    for (int m = l + 1; m < count; ++m) {
      if (!active[m]) continue;
      const DetectionBox& b = boxes[m];
      const float area_b = area(b);
      if (!(area_b > 0.0f)) continue;
      // Each axis overlap is clamped at 0. For a = (0, 0, 2, 2) and b = (1, 1, 3, 3), inter is 1,
      // the union is 4 + 4 - 1 = 7, and IoU is about 0.143.
      const float inter = std::max(std::min(a.a2, b.a2) - std::max(a.a0, b.a0), 0.0f) *
                          std::max(std::min(a.a3, b.a3) - std::max(a.a1, b.a1), 0.0f);
      if (inter / ((area_a + area_b) - inter) > iou_threshold) active[m] = 0;
    }
  }
  return selected;
}

namespace {
constexpr int kSlots = 100;
int64_t positionsOf(const FeatureMap* map) { return static_cast<int64_t>(map->dim(2)) * map->dim(3); }
}  // namespace

int64_t detectionOutputExtent(const FeatureMap* output) {
  // For example, 1 channel over 100 x 1 rounds up to 4 channels, giving 400 floats.
  return (static_cast<int64_t>(output->dim(1)) + 3) / 4 * 4 * positionsOf(output);
}

bool detectionOutputShapesValid(const FeatureMap* const outputs[3]) {
  if (outputs[0]->dim(1) != 4) return false;
  for (int k = 0; k < 3; ++k) {
    if (outputs[k]->dim(1) < 1 || outputs[k]->dim(2) != kSlots || outputs[k]->dim(3) < 1) return false;
  }
  return true;
}

void writeDetectionOutputs(const std::vector<Detection>& detections, const FeatureMap* const outputs[3],
                           float* const data[3], int threads) {
  std::vector<float> nhwc[3];
  int64_t channels[3];
  for (int k = 0; k < 3; ++k) {
    channels[k] = outputs[k]->dim(1);
    nhwc[k].assign(static_cast<size_t>(channels[k] * positionsOf(outputs[k])), 0.0f);
  }
  // Detections past 100 are dropped. Slots without a detection keep their zeros.
  for (size_t j = 0; j < detections.size() && j < static_cast<size_t>(kSlots); ++j) {
    const Detection& d = detections[j];
    // The 4 * j offset relies on the box output having exactly 4 channels.
    float* box = nhwc[0].data() + 4 * j;
    box[0] = d.box.a0, box[1] = d.box.a1, box[2] = d.box.a2, box[3] = d.box.a3;
    // Class and score go in channel 0 of position j. Any other channels of those outputs stay
    // zero.
    nhwc[1][j * channels[1]] = d.cls;
    nhwc[2][j * channels[2]] = d.score;
  }
  for (int k = 0; k < 3; ++k) nhwcToNc4hw4Fp32(nhwc[k].data(), data[k], channels[k], positionsOf(outputs[k]), threads);
}

}  // namespace nolkllm
