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

// One YOLO scale: raw outputs natural [C][H][W] with C = 3 x (5 + classes), the three anchors' (w, h)
// in pixels and the stride.
struct YoloScale {
  std::vector<float> data;
  int channels, height, width;
  int anchors[6];
  int stride;
};

// Boxes (y0, x0, y1, x1) in pixels scored sigmoid(best class) x sigmoid(objectness) > conf, best first,
// greedy suppression across classes at IoU > iou, at most `limit`; class ids from 0.
std::vector<Detection> yoloDetections(const std::vector<YoloScale>& scales, float conf, float iou, int limit = 100);

}  // namespace nolkref
