// Decode (op 109) and BatchMultiClassNonMaxSuppression (op 111) through the classic operator harness:
// an SSD-style head of 1917 anchors against the reference decode and suppression, the IoU 0.6 and
// count boundaries, clipping in a copy, fewer candidates than 1917, and the models that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/log/nolk_log.h"
#include "detection_outputs.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

// Candidate count the suppression layer is built around: SuppressionBoundaries pads its hand-made
// boxes out to it, and CountLimits expects a log message naming it when the input has a different
// count.
constexpr int kAnchorCount = 1917;

// Deterministic values in [0, 1).
float unit(unsigned i, unsigned salt) {
  // Unsigned arithmetic wraps, so this is well defined for any index; * binds tighter than ^, so
  // the salt is mixed in after the multiply and different salts give unrelated sequences for the
  // same index.
  unsigned h = (i + 1) * 2654435761u ^ (salt * 40503u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  // The remainder lands in 0..99999, so the result steps by 1e-5 and never reaches 1; a remainder
  // of 12345 gives 0.12345.
  return static_cast<float>(h % 100000u) / 100000.0f;
}

// SSD-style anchors, coordinate-major [1, 4, A, 1]: centres on a grid, some reaching past the image.
std::vector<float> ssdAnchors(int count) {
  std::vector<float> a(4 * count);
  for (int i = 0; i < count; ++i) {
    // Centres fall in [0, 1) and sides in [0.05, 0.45), so corners can leave the unit square: cy =
    // 0.02 with h = 0.3 gives y0 = -0.13.
    const float cy = unit(i, 1), cx = unit(i, 2), h = 0.05f + 0.4f * unit(i, 3), w = 0.05f + 0.4f * unit(i, 4);
    // Coordinate p of anchor i goes to p * count + i, in the order y0, x0, y1, x1 that decodeBoxes
    // reads.
    a[i] = cy - h / 2, a[count + i] = cx - w / 2, a[2 * count + i] = cy + h / 2, a[3 * count + i] = cx + w / 2;
  }
  return a;
}

nolktest::ClassicWeight floatWeight(const std::vector<int32_t>& dims, const std::vector<float>& values) {
  nolktest::ClassicWeight w;
  w.dims = dims;
  w.bytes = nolktest::bytesOf(values);
  return w;
}

// The four outputs are, in order, boxes, classes, scores and count, and are read back as <name>_0
// .. <name>_3; with fewer than 100 slots, forward fails (see RefusedModels).
ClassicLayer nmsLayer(const std::vector<std::string>& bottoms, int slots = 100) {
  ClassicLayer nms;
  nms.name = "nms";
  nms.type = "BatchMultiClassNonMaxSuppression";
  nms.op_type = 111;
  nms.bottoms = bottoms;
  nms.outputs = {{1, 4, slots, 1}, {1, 1, slots, 1}, {1, 1, slots, 1}, {1, 1, 1, 1}};
  return nms;
}

ClassicLayer input(const std::string& name, const std::vector<int32_t>& shape) {
  ClassicLayer in;
  in.name = name;
  in.type = "DataInput";
  in.outputs = {shape};
  return in;
}

// loc [1, 4, A, 1] -> Decode (anchors) -> NMS <- conf [1, K, A, 1].
ClassicModel ssdHead(int classes, const std::vector<float>& anchors) {
  ClassicModel model;
  const int count = static_cast<int>(anchors.size() / 4);
  model.layers.push_back(input("loc", {1, 4, count, 1}));
  model.layers.push_back(input("conf", {1, classes, count, 1}));
  ClassicLayer decode;
  decode.name = "decode";
  decode.type = "Decode";
  decode.op_type = 109;
  decode.bottoms = {"loc"};
  decode.outputs = {{1, 4, count, 1}};
  // Index 0 into model.weights, the anchor tensor pushed below; a Decode layer without it is
  // refused at creation.
  decode.weights = {0};
  model.layers.push_back(decode);
  model.layers.push_back(nmsLayer({"decode", "conf"}));
  model.weights.push_back(floatWeight({1, 4, count, 1}, anchors));
  model.outputs = {"nms"};
  return model;
}

// Decode alone: input "data" [1, 4, count, 1], anchors coordinate-major.
ClassicModel decodeModel(const std::vector<float>& anchors, int count) {
  ClassicLayer decode;
  decode.name = "decode";
  decode.op_type = 109;
  decode.outputs = {{1, 4, count, 1}};
  decode.weights = {0};
  ClassicModel model = nolktest::oneLayerModel({{1, 4, count, 1}}, decode);
  model.weights.push_back(floatWeight({1, 4, count, 1}, anchors));
  return model;
}

// NMS alone over boxes given box-major [1, 4, N, 1] and scores natural [K][N].
ClassicModel nmsModel(int classes, int count, int slots = 100) {
  ClassicModel model;
  model.layers.push_back(input("boxes", {1, 4, count, 1}));
  model.layers.push_back(input("conf", {1, classes, count, 1}));
  model.layers.push_back(nmsLayer({"boxes", "conf"}, slots));
  return model;
}

// Inputs go to the harness in NC4HW4 blocks of four channels, so the K score planes must be
// regrouped; six classes take two blocks.
std::vector<float> blockedScores(const std::vector<float>& natural, int classes, int count) {
  return nolktest::toBlocked(natural, {1, classes, count, 1}, 4);
}

class DetectionOps : public ::testing::Test {
 protected:
  // Tests raise the global log level to count messages; saving it here and restoring it in
  // TearDown keeps one test's level from reaching the next.
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Six classes (five of them real, not a multiple of 4) over 1917 anchors, on 1 and 4 threads; neither
// input changes.
TEST_F(DetectionOps, SsdHeadMatchesTheReference) {
  const int classes = 6;
  const std::vector<float> anchors = ssdAnchors(kAnchorCount);
  std::vector<float> loc(4 * kAnchorCount), conf(classes * kAnchorCount);
  for (size_t i = 0; i < loc.size(); ++i) loc[i] = (unit(i, 5) - 0.5f) * 2.0f;
  // About nine entries in ten get a score below 0.01 and the rest up to 1, so a few strong boxes
  // stand out among many weak candidates.
  for (size_t i = 0; i < conf.size(); ++i) conf[i] = unit(i, 6) < 0.9f ? unit(i, 7) * 0.01f : unit(i, 8);
  const std::vector<float> decoded = nolkref::decodeBoxes(anchors, loc, kAnchorCount);
  const std::vector<nolkref::Detection> want = nolkref::multiClassNms(decoded, conf, classes, kAnchorCount);
  ASSERT_EQ(want.size(), 100u);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    ClassicOpHarness h(ssdHead(classes, anchors), {threads});
    ASSERT_EQ(h.status(), 0);
    const std::vector<float> conf_block = blockedScores(conf, classes, kAnchorCount);
    // loc goes in without toBlocked: with exactly four channels an NC4HW4 block holds one box's
    // four values together, which is the box-major order decodeBoxes reads.
    ASSERT_TRUE(h.setInput("loc", {1, 4, kAnchorCount, 1}, loc));
    ASSERT_TRUE(h.setInput("conf", {1, classes, kAnchorCount, 1}, conf_block));
    ASSERT_TRUE(h.forward());
    // The 100.0f is the expected count output, not a tolerance, so boxes and scores must match the
    // reference exactly.
    nolktest::expectDetections(nolktest::readDetections(h, "nms"), want, 100.0f);
    // Reading the input buffers back after forward shows neither layer wrote into them; conf is
    // compared in its blocked form because that is what was stored.
    const auto* loc_after = static_cast<const float*>(h.feature("loc")->memBlock()->data_);
    const auto* conf_after = static_cast<const float*>(h.feature("conf")->memBlock()->data_);
    EXPECT_EQ(std::vector<float>(loc_after, loc_after + loc.size()), loc);
    EXPECT_EQ(std::vector<float>(conf_after, conf_after + conf_block.size()), conf_block);
    for (const char* out : {"nms_0", "nms_1", "nms_2", "nms_3"}) EXPECT_TRUE(h.guardIntact(out)) << out;
  }
}

// Decode alone: a zero regression gives the anchor, t2 = t3 = 5 ln 2 doubles the size about the
// centre; box counts not a multiple of 4.
TEST_F(DetectionOps, DecodeRegressions) {
  const int count = 7;
  const std::vector<float> anchors = ssdAnchors(count);
  // exp(5 ln 2 / 5) = 2, so in decodeBoxes the half side becomes the whole anchor side and the box
  // doubles about an unmoved centre.
  const float ln2x5 = 5.0f * std::log(2.0f);
  std::vector<float> loc(4 * count, 0.0f);
  // Boxes 0 to 3 keep a zero regression and boxes 4 to 6 get the size terms (positions 2 and 3 of
  // each box): one step of four and three left over.
  for (int i = 4; i < count; ++i) loc[4 * i + 2] = loc[4 * i + 3] = ln2x5;
  ClassicOpHarness h(decodeModel(anchors, count), {4});
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 4, count, 1}, loc));
  ASSERT_TRUE(h.forward());
  const std::vector<float> out = h.output<float>("decode");
  for (int i = 0; i < count; ++i) {
    const float grow = i < 4 ? 1.0f : 2.0f;
    for (int p = 0; p < 2; ++p) {
      const float lo = anchors[p * count + i], hi = anchors[(p + 2) * count + i];
      const float centre = (lo + hi) / 2, half = (hi - lo) / 2 * grow;
      EXPECT_NEAR(out[4 * i + p], centre - half, 1e-6f) << i;
      EXPECT_NEAR(out[4 * i + p + 2], centre + half, 1e-6f) << i;
    }
  }
  EXPECT_TRUE(h.guardIntact("decode"));
}

// Every box, whether it falls in a step of 4 or among the 1 to 3 left over, is bit for bit the float
// reference (same operations in the same order), on 1 and 4 threads.
TEST_F(DetectionOps, DecodeMatchesTheFloatReferenceBitForBit) {
  // 1 and 3 have only leftovers, 4 is one exact step, 9 and 14 are steps followed by one and two
  // leftover boxes.
  for (int count : {1, 3, 4, 9, 14}) {
    const std::vector<float> anchors = ssdAnchors(count);
    std::vector<float> loc(4 * count);
    // Regressions in [-3, 3) scale sides by between exp(-0.6) and exp(0.6) and shift centres by up
    // to 0.3 of the side.
    for (size_t i = 0; i < loc.size(); ++i) loc[i] = (unit(i, 9) - 0.5f) * 6.0f;
    const std::vector<float> want = nolkref::decodeBoxes(anchors, loc, count);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << count << " boxes, " << threads << " threads");
      ClassicOpHarness h(decodeModel(anchors, count), {threads});
      ASSERT_EQ(h.status(), 0);
      ASSERT_TRUE(h.setInput("data", {1, 4, count, 1}, loc));
      ASSERT_TRUE(h.forward());
      const std::vector<float> out = h.output<float>("decode");
      ASSERT_EQ(out.size(), want.size());
      // Exact float equality: any change in the order of the arithmetic would show up here even
      // when the result is within rounding.
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << i;
      EXPECT_TRUE(h.guardIntact("decode"));
    }
  }
}

// Hand-made candidates among 1917 whose other scores are below the floor.
TEST_F(DetectionOps, SuppressionBoundaries) {
  struct Box {
    float box[4];
    float score;
    int cls;
  };
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    std::vector<int> kept;  // positions in `boxes`, in output order
  };
  // Areas are (y1 - y0)(x1 - x0): 0.3 / 0.5 = 0.6 is not above the strict 0.6 limit so both stay,
  // 0.31 / 0.5 = 0.62 suppresses; clipping turns the fifth case into two identical boxes of IoU 1,
  // whereas unclipped it would be 0.5 / 1 and both would stay; 5e-9 is under the 1e-8 floor.
  const Case cases[] = {
      {"identical boxes: the lower score goes", {{{0, 0, .5f, .5f}, .9f, 1}, {{0, 0, .5f, .5f}, .8f, 2}}, {0}},
      {"IoU exactly 0.6 survives", {{{0, 0, .5f, 1}, .9f, 1}, {{0, 0, .3f, 1}, .8f, 1}}, {0, 1}},
      {"IoU 0.62 is suppressed", {{{0, 0, .5f, 1}, .9f, 1}, {{0, 0, .31f, 1}, .8f, 1}}, {0}},
      {"zero-area box suppresses nothing", {{{.2f, 0, .2f, 1}, .9f, 1}, {{.1f, 0, .3f, 1}, .8f, 1}}, {0, 1}},
      {"clipped before the overlap test", {{{-.5f, 0, .5f, 1}, .9f, 1}, {{0, 0, .5f, 1}, .8f, 1}}, {0}},
      {"below the floor", {{{0, 0, .5f, 1}, 5e-9f, 1}}, {}},
      {"class 0 never wins", {{{0, 0, .5f, 1}, .9f, 0}}, {}},
  };
  const int classes = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> boxes(4 * kAnchorCount), conf(classes * kAnchorCount, 0.0f);
    // Every other box is a small (0, 0, 0.01, 0.01) with all scores 0, below the floor, so only
    // the hand-made boxes become candidates.
    for (int i = 0; i < kAnchorCount; ++i) boxes[4 * i + 2] = boxes[4 * i + 3] = 0.01f;
    for (size_t k = 0; k < c.boxes.size(); ++k) {
      const int at = 100 + 37 * static_cast<int>(k);
      for (int p = 0; p < 4; ++p) boxes[4 * at + p] = c.boxes[k].box[p];
      conf[c.boxes[k].cls * kAnchorCount + at] = c.boxes[k].score;
    }
    ClassicOpHarness h(nmsModel(classes, kAnchorCount));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("boxes", {1, 4, kAnchorCount, 1}, boxes));
    ASSERT_TRUE(h.setInput("conf", {1, classes, kAnchorCount, 1}, blockedScores(conf, classes, kAnchorCount)));
    ASSERT_TRUE(h.forward());
    std::vector<nolkref::Detection> want;
    for (int k : c.kept) {
      const Box& b = c.boxes[k];
      want.push_back({{std::max(b.box[0], 0.0f), std::max(b.box[1], 0.0f), std::min(b.box[2], 1.0f),
                       std::min(b.box[3], 1.0f)},
                      static_cast<float>(b.cls),
                      b.score});
    }
    // The count output is expected to read 100 here whatever the number of kept boxes, while every
    // slot after the kept ones must be zero.
    nolktest::expectDetections(nolktest::readDetections(h, "nms"), want, 100.0f);
    const auto* after = static_cast<const float*>(h.feature("boxes")->memBlock()->data_);
    EXPECT_EQ(std::vector<float>(after, after + boxes.size()), boxes);  // clipping works on a copy
  }
}

// 150 disjoint candidates: exactly 100 detections, best first. An input of 50 boxes gives 50 candidates
// and reads nothing past them.
TEST_F(DetectionOps, CountLimits) {
  *nolkllm::getLogLevel() = 3;
  for (const int count : {kAnchorCount, 50}) {
    SCOPED_TRACE(count);
    const int classes = 2;
    std::vector<float> boxes(4 * count), conf(classes * count, 0.0f);
    for (int i = 0; i < count; ++i) {
      // Box i spans y from i/count to (i + 0.5)/count across the full width, so neighbours are
      // separated by a gap and no pair overlaps.
      boxes[4 * i] = static_cast<float>(i) / count, boxes[4 * i + 2] = (i + 0.5f) / count, boxes[4 * i + 3] = 1.0f;
      // Only class 1 is scored, rising by 0.005 per box from 0.1, so the last scored box is best;
      // with 1917 boxes the limit cuts 150 candidates to 100, with 50 all 50 remain.
      if (i < 150) conf[count + i] = 0.1f + 0.005f * i;
    }
    ClassicOpHarness h(nmsModel(classes, count));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("boxes", {1, 4, count, 1}, boxes));
    ASSERT_TRUE(h.setInput("conf", {1, classes, count, 1}, blockedScores(conf, classes, count)));
    nolktest::LogCapture log;
    ASSERT_TRUE(h.forward());
    nolktest::expectDetections(nolktest::readDetections(h, "nms"), nolkref::multiClassNms(boxes, conf, classes, count), 100.0f);
    // The candidate-count message appears once when the input has 50 boxes and never for 1917.
    EXPECT_EQ(log.count("candidates instead of 1917."), count == kAnchorCount ? 0 : 1) << log.dump();
  }
}

TEST_F(DetectionOps, RefusedModels) {
  *nolkllm::getLogLevel() = 4;
  {  // Decode without its anchor tensor
    ClassicLayer decode;
    decode.name = "decode";
    decode.op_type = 109;
    decode.outputs = {{1, 4, 8, 1}};
    nolktest::LogCapture log;
    ClassicOpHarness h(nolktest::oneLayerModel({{1, 4, 8, 1}}, decode));
    EXPECT_NE(h.status(), 0);
    EXPECT_EQ(log.count("Func: DecodeCPUFP32() --- anchor_data is nullptr."), 1) << log.dump();
  }
  {  // more boxes than anchors
    ClassicLayer decode;
    decode.name = "decode";
    decode.op_type = 109;
    decode.outputs = {{1, 4, 8, 1}};
    decode.weights = {0};
    ClassicModel model = nolktest::oneLayerModel({{1, 4, 8, 1}}, decode);
    model.weights.push_back(floatWeight({1, 4, 5, 1}, ssdAnchors(5)));
    ClassicOpHarness h(std::move(model));
    // Five anchors against eight boxes still creates; the mismatch is only caught by forward.
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data", {1, 4, 8, 1}, std::vector<float>(32, 0.0f)));
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count("8 boxes but only 5 anchors."), 1) << log.dump();
  }
  {  // suppression outputs with fewer than 100 slots
    // Two classes, 40 candidates and 50 output slots: creation succeeds and forward fails on the
    // slot count, before any input is set.
    ClassicOpHarness h(nmsModel(2, 40, 50));
    ASSERT_EQ(h.status(), 0);
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count("batch muti class nms: dims setting error"), 1) << log.dump();
  }
}

}  // namespace
