// Reading and checking the four outputs of a suppression layer (boxes, classes, scores, count) as the
// harness gives them: raw NC4HW4 blocks of [1, 4, 100, 1], [1, 1, 100, 1], [1, 1, 100, 1], [1, 1, 1, 1].
#pragma once

#include <string>
#include <vector>

#include "detection_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"

namespace nolktest {

struct DetectionSlots {
  std::vector<nolkref::Detection> slots;  // all 100
  float count = 0;
};

// Outputs "<layer>_0" .. "<layer>_3".
DetectionSlots readDetections(const ClassicOpHarness& h, const std::string& layer);

// The detections in slots 0 .. size - 1 (classes exactly, scores and coordinates within `tolerance`);
// zeros in every slot after them; the count output.
void expectDetections(const DetectionSlots& got, const std::vector<nolkref::Detection>& want, float count,
                      float tolerance = 0.0f);

}  // namespace nolktest
