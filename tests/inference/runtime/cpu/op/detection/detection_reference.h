// Reference decode and suppression written from the operators' documented rules, in float with the
// same operation order, sharing no code with the engine.
#pragma once

#include <vector>

namespace nolkref {

struct Detection {
  float box[4];
  float cls;
  float score;
};

// Anchors coordinate-major (coordinate p of anchor a at p * count + a), regressions box-major (4 per box).
std::vector<float> decodeBoxes(const std::vector<float>& anchors, const std::vector<float>& regressions, int count);

// Greedy suppression of SSD candidates: best class 1..K-1 per box, scores >= 1e-8 best first, boxes
// clipped to [0, 1], IoU > iou (strict) suppresses, at most `limit`. Scores natural [K][N].
std::vector<Detection> multiClassNms(const std::vector<float>& boxes, const std::vector<float>& scores, int classes,
                                     int candidates, int limit = 100, float iou = 0.6f);

}  // namespace nolkref
