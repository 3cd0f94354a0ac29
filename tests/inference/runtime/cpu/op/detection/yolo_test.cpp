// YoloDetectionOutput (op 112) through the classic operator harness: three scales against the
// reference decode and suppression, the confidence 0.25 boundary with corner clamping, the 100-box
// limit, and the models that are refused.
#include <gtest/gtest.h>

#include <vector>

#include "base/log/nolk_log.h"
#include "detection_outputs.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

struct YoloParams {
  std::vector<std::vector<int32_t>> anchors;  // up to three lists; fewer leave the fields absent
  std::vector<uint8_t> strides;
  float conf, iou;
};

// One DataInput per scale, named scale0, scale1, ..., feeds the YOLO layer in order; slots sets
// the size of the four outputs, and fewer than 100 make forward fail.
ClassicModel yoloModel(const std::vector<nolkref::YoloScale>& scales, const YoloParams& p, int slots = 100) {
  ClassicModel model;
  ClassicLayer yolo;
  yolo.name = "yolo";
  yolo.type = "YoloDetectionOutput";
  yolo.op_type = 112;
  for (size_t s = 0; s < scales.size(); ++s) {
    ClassicLayer in;
    in.name = "scale" + std::to_string(s);
    in.type = "DataInput";
    in.outputs = {{1, scales[s].channels, scales[s].height, scales[s].width}};
    model.layers.push_back(in);
    yolo.bottoms.push_back(in.name);
  }
  yolo.outputs = {{1, 4, slots, 1}, {1, 1, slots, 1}, {1, 1, slots, 1}, {1, 1, 1, 1}};
  // The lambda holds its own copy of p, so the parameter table can be built after the caller's
  // YoloParams is gone.
  yolo.param = [p](flatbuffers::FlatBufferBuilder& fbb) {
    flatbuffers::Offset<flatbuffers::Vector<int32_t>> a[3];
    for (size_t k = 0; k < 3 && k < p.anchors.size(); ++k) a[k] = fbb.CreateVector(p.anchors[k]);
    const auto strides = fbb.CreateVector(p.strides);
    return nolkllm::lite::CreateYoloDetectionOutputParam(fbb, a[0], a[1], a[2], strides, p.conf, p.iou).Union();
  };
  model.layers.push_back(yolo);
  return model;
}

nolkref::YoloScale scale(int classes, int height, int width, int stride, int seed, float objectness_bias) {
  // Channels hold 3 x (5 + classes) planes, 21 for two classes.
  nolkref::YoloScale s{{}, 3 * (5 + classes), height, width, {10, 13, 16, 30, 33, 23}, stride};
  s.data.resize(static_cast<size_t>(s.channels) * height * width);
  for (size_t i = 0; i < s.data.size(); ++i) {
    unsigned h = static_cast<unsigned>(i + 1) * 2654435761u ^ static_cast<unsigned>(seed) * 97u;
    h ^= h >> 15;
    // Values run from -4 to 4 in steps of 0.001, so sigmoids stay between about 0.018 and 0.982.
    s.data[i] = static_cast<float>(h % 8001u) / 1000.0f - 4.0f;
  }
  for (int j = 0; j < 3; ++j)  // shift the objectness logits
    for (int i = 0; i < height * width; ++i) s.data[((j * (5 + classes)) + 4) * height * width + i] += objectness_bias;
  return s;
}

bool runYolo(ClassicOpHarness& h, const std::vector<nolkref::YoloScale>& scales, nolktest::DetectionSlots* run) {
  for (size_t s = 0; s < scales.size(); ++s) {
    const std::vector<int> dims = {1, scales[s].channels, scales[s].height, scales[s].width};
    // Each scale is converted to NC4HW4 before it goes in; a failed setInput or forward returns
    // false and leaves *run untouched.
    if (!h.setInput("scale" + std::to_string(s), dims, nolktest::toBlocked(scales[s].data, dims, 4))) return false;
  }
  if (!h.forward()) return false;
  *run = nolktest::readDetections(h, "yolo");
  return true;
}

void expectRun(const nolktest::DetectionSlots& got, const std::vector<nolkref::Detection>& want) {
  // Here the count output must equal the number of expected detections, and coordinates and scores
  // must match exactly.
  nolktest::expectDetections(got, want, static_cast<float>(want.size()));
}

const std::vector<std::vector<int32_t>> kAnchors = {{10, 13, 16, 30, 33, 23}, {30, 61, 62, 45, 59, 119},
                                                    {116, 90, 156, 198, 373, 326}};

class YoloOutput : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Three scales of a 64 x 64 image with two classes (21 channels, not a multiple of 4), on 1 and 4
// threads; the inputs are not changed.
TEST_F(YoloOutput, ThreeScalesMatchTheReference) {
  // Objectness bias -1 thins the candidates so the reference keeps more than 5 and fewer than 100;
  // 8, 4 and 2 cells with strides 8, 16 and 32 all cover 64 px.
  std::vector<nolkref::YoloScale> scales = {scale(2, 8, 8, 8, 1, -1.0f), scale(2, 4, 4, 16, 2, -1.0f),
                                            scale(2, 2, 2, 32, 3, -1.0f)};
  // The reference reads anchors from each scale, so they must match the lists passed to the layer.
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 6; ++k) scales[s].anchors[k] = kAnchors[s][k];
  const YoloParams params{kAnchors, {8, 16, 32}, 0.3f, 0.45f};
  const std::vector<nolkref::Detection> want = nolkref::yoloDetections(scales, params.conf, params.iou);
  ASSERT_GT(want.size(), 5u);
  ASSERT_LT(want.size(), 100u);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ClassicOpHarness h(yoloModel(scales, params), {threads});
    ASSERT_EQ(h.status(), 0);
    nolktest::DetectionSlots run;
    ASSERT_TRUE(runYolo(h, scales, &run));
    expectRun(run, want);
    // Scale 0's input, 21 channels blocked to six groups of four, must be unchanged after forward.
    const std::vector<int> dims = {1, 21, 8, 8};
    const std::vector<float> block = nolktest::toBlocked(scales[0].data, dims, 4);
    const auto* after = static_cast<const float*>(h.feature("scale0")->memBlock()->data_);
    EXPECT_EQ(std::vector<float>(after, after + block.size()), block);
    for (const char* out : {"yolo_0", "yolo_1", "yolo_2", "yolo_3"}) EXPECT_TRUE(h.guardIntact(out)) << out;
  }
}

// One cell whose objectness and two (equal) class logits are 0 has confidence 0.25 and class 0: kept
// at threshold 0.2, dropped at 0.25 (all zeros, count 0). Its box, centred 4 px from the corner with a
// 40 px anchor, is clamped to 0.
TEST_F(YoloOutput, ConfidenceBoundaryAndCornerClamp) {
  nolkref::YoloScale s = scale(2, 2, 2, 8, 4, 0.0f);
  // sigmoid(-30) makes every other cell and anchor score far below 0.2.
  for (float& v : s.data) v = -30.0f;
  // With 2 x 2 cells a plane is 4 floats, so c * 4 is channel c at cell (0, 0) for anchor 0.
  for (int c = 0; c < 7; ++c) s.data[c * 4] = 0.0f;  // anchor 0 at cell (0, 0): all logits 0
  // A single scale of stride 8 whose anchor 0 is 40 x 40; conf is replaced per threshold.
  const YoloParams base{{{40, 40, 10, 10, 10, 10}}, {8}, 0.0f, 0.5f};
  for (const float threshold : {0.2f, 0.25f}) {
    SCOPED_TRACE(threshold);
    YoloParams p = base;
    p.conf = threshold;
    ClassicOpHarness h(yoloModel({s}, p));
    ASSERT_EQ(h.status(), 0);
    nolktest::DetectionSlots run;
    ASSERT_TRUE(runYolo(h, {s}, &run));
    if (threshold < 0.25f) {
      ASSERT_EQ(run.count, 1.0f);
      EXPECT_EQ(run.slots[0].score, 0.25f);
      EXPECT_EQ(run.slots[0].cls, 0.0f);
      // centre 4 px, half side (2 * 0.5)^2 * 40 / 2 = 20 px: (0, 0, 16, 16) after clamping
      for (int c = 0; c < 4; ++c) EXPECT_EQ(run.slots[0].box[c], c < 2 ? 0.0f : 16.0f) << c;
    } else {
      expectRun(run, {});
    }
  }
}

// 192 boxes above the threshold that never overlap by more than IoU 1: exactly 100, best first.
TEST_F(YoloOutput, AtMostOneHundredDetections) {
  // Bias 10 puts every objectness near 1, so with conf 0 all 8 x 8 x 3 = 192 boxes pass; IoU never
  // exceeds 1, so nothing is suppressed and the limit alone cuts the list to 100.
  const nolkref::YoloScale s = scale(1, 8, 8, 8, 5, 10.0f);
  const YoloParams p{{{10, 13, 16, 30, 33, 23}}, {8}, 0.0f, 1.0f};
  ClassicOpHarness h(yoloModel({s}, p));
  ASSERT_EQ(h.status(), 0);
  nolktest::DetectionSlots run;
  ASSERT_TRUE(runYolo(h, {s}, &run));
  const std::vector<nolkref::Detection> want = nolkref::yoloDetections({s}, p.conf, p.iou);
  ASSERT_EQ(want.size(), 100u);
  expectRun(run, want);
}

TEST_F(YoloOutput, RefusedModels) {
  *nolkllm::getLogLevel() = 4;
  // One class on a 2 x 2 grid; each case repeats it for as many inputs as it needs.
  const nolkref::YoloScale s = scale(1, 2, 2, 8, 6, 0.0f);
  struct Case {
    const char* name;
    size_t inputs;
    YoloParams params;
    int slots;
    bool created;
    const char* message;
  };
  // The first three fail at creation with the parameter message; two scales with two anchor lists
  // and two strides build and run; 50 slots build but fail at forward with the suppression layer's
  // message.
  const Case cases[] = {
      {"third scale without anchors", 3, {{kAnchors[0], kAnchors[1]}, {8, 16, 32}, 0, 0}, 100, false,
       "YoloDetectionOutputCPU: invalid parameters"},
      {"anchor list shorter than six", 1, {{{10, 13, 16}}, {8}, 0, 0}, 100, false,
       "YoloDetectionOutputCPU: invalid parameters"},
      {"no stride for the scale", 2, {kAnchors, {8}, 0, 0}, 100, false, "YoloDetectionOutputCPU: invalid parameters"},
      {"two scales need two anchor lists", 2, {{kAnchors[0], kAnchors[1]}, {8, 16}, 0, 0}, 100, true, ""},
      {"fewer than 100 slots", 1, {kAnchors, {8, 16, 32}, 0, 0}, 50, true, "batch muti class nms: dims setting error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<nolkref::YoloScale> scales(c.inputs, s);
    nolktest::LogCapture log;
    ClassicOpHarness h(yoloModel(scales, c.params, c.slots));
    EXPECT_EQ(h.status() == 0, c.created);
    if (c.created) {
      nolktest::DetectionSlots run;
      // Forward is expected to succeed only with the full 100 slots.
      EXPECT_EQ(runYolo(h, scales, &run), c.slots == 100);
    }
    // An empty message means no log line is checked.
    if (*c.message) {
      EXPECT_EQ(log.count(c.message), 1) << log.dump();
    }
  }
}

}  // namespace
