/*
 * Turns the four raw output blocks of a suppression or YOLO layer into 100 Detection slots plus a
 * count, and compares them slot by slot with an expected list padded with zero detections.
 */
#include "detection_outputs.h"

#include <gtest/gtest.h>

namespace nolktest {

DetectionSlots readDetections(const ClassicOpHarness& h, const std::string& layer) {
  const std::vector<float> boxes = h.output<float>(layer + "_0"), cls = h.output<float>(layer + "_1"),
                           scores = h.output<float>(layer + "_2");
  DetectionSlots r;
  r.count = h.output<float>(layer + "_3")[0];
  // Single-channel outputs are NC4HW4 with three padding channels, so slot j's class and score sit
  // at 4 * j; the four-channel box block is already box-major.
  for (int j = 0; j < 100; ++j)
    r.slots.push_back({{boxes[4 * j], boxes[4 * j + 1], boxes[4 * j + 2], boxes[4 * j + 3]}, cls[4 * j], scores[4 * j]});
  return r;
}

void expectDetections(const DetectionSlots& got, const std::vector<nolkref::Detection>& want, float count,
                      float tolerance) {
  EXPECT_EQ(got.count, count);
  ASSERT_LE(want.size(), 100u);
  for (size_t j = 0; j < 100; ++j) {
    const nolkref::Detection w = j < want.size() ? want[j] : nolkref::Detection{{0, 0, 0, 0}, 0, 0};
    const nolkref::Detection& g = got.slots[j];
    EXPECT_EQ(g.cls, w.cls) << "slot " << j;
    EXPECT_NEAR(g.score, w.score, tolerance) << "slot " << j;
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(g.box[c], w.box[c], tolerance) << "slot " << j << " coordinate " << c;
  }
}

}  // namespace nolktest
