// The SSD-style detector end to end through the exported instance, on one and four threads and several
// images in turn: decoded boxes, class probabilities and the suppressed detections against the double
// reference, and against what PyTorch computed for the same weights and images. The images keep every
// candidate clear of score ties, class ties and the IoU threshold, so the detections must be the same.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "detection_outputs.h"
#include "nolk_instance.h"
#include "ssd_head_reference.h"
#include "tests/support/classic_fixture/golden_outputs.h"
#include "tests/support/classic_fixture/net_run.h"
#include "tools/classic_fixture_gen/ssd_head.h"

namespace {

using nolkfixture::SsdHead;

constexpr int kAnchors = SsdHead::kAnchors, kClasses = SsdHead::kClasses, kSlots = 100;
constexpr float kTolerance = 1e-5f;  // boxes are image fractions, scores probabilities

std::vector<float> image(uint32_t seed) {
  return nolktest::lcgImages(static_cast<size_t>(SsdHead::kInputChannels) * SsdHead::kInputSize * SsdHead::kInputSize,
                             seed);
}

struct NetOutputs {
  std::vector<float> boxes, prob;  // box-major [42][4]; [6][42]
  nolktest::DetectionSlots detections;
};

NetOutputs run(NolkLLMInstance& instance, const std::vector<float>& x) {
  nolktest::setUnalignedInput(instance, "data", x, 1, SsdHead::kInputChannels, SsdHead::kInputSize,
                              SsdHead::kInputSize);
  EXPECT_EQ(instance.forward(), 0);
  NetOutputs out;
  const std::vector<float> boxes = nolktest::readOutput(instance, "boxes", 4 * kAnchors);  // [1, 4, 42, 1]
  for (int k = 0; k < kAnchors; ++k)
    for (int q = 0; q < 4; ++q) out.boxes.push_back(boxes[q * kAnchors + k]);
  out.prob = nolktest::readOutput(instance, "prob", kClasses * kAnchors);
  const std::vector<float> slots = nolktest::readOutput(instance, "nms_0", 4 * kSlots);  // [1, 4, 100, 1]
  const std::vector<float> cls = nolktest::readOutput(instance, "nms_1", kSlots);
  const std::vector<float> scores = nolktest::readOutput(instance, "nms_2", kSlots);
  out.detections.count = nolktest::readOutput(instance, "nms_3", 1)[0];
  for (int j = 0; j < kSlots; ++j) {
    out.detections.slots.push_back(
        {{slots[j], slots[kSlots + j], slots[2 * kSlots + j], slots[3 * kSlots + j]}, cls[j], scores[j]});
  }
  return out;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int wrong = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!(std::abs(got[i] - want[i]) <= kTolerance) && ++wrong <= 5) {
      ADD_FAILURE() << what << " " << i << ": " << got[i] << " instead of " << want[i];
    }
  }
}

// The fixture is only a fair test when no rounding difference can flip a decision.
void expectClearOfTies(const std::vector<float>& boxes, const std::vector<float>& prob) {
  const nolkref::NmsMargins m = nolkref::nmsMargins(boxes, prob, kClasses, kAnchors, 0.6);
  EXPECT_GT(m.score, 1e-4);
  EXPECT_GT(m.cls, 1e-4);
  EXPECT_GT(m.iou, 1e-3);
}

TEST(SsdHead, MatchesTheReference) {
  const SsdHead net = nolkfixture::ssdHeadWeights();
  const std::vector<uint8_t> model = nolkfixture::ssdHeadFp32Model(net).finish();
  for (int threads : {1, 4}) {
    NolkLLMInstance instance;
    ASSERT_EQ(nolktest::createFp32Net(instance, model, threads), 0);
    for (uint32_t seed : {33u, 36u, 37u}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", image " << seed);
      const std::vector<float> x = image(seed);
      const nolkref::SsdHeadOutputs want = nolkref::ssdHeadReference(net, x);
      expectClearOfTies(want.boxes, want.prob);
      ASSERT_GT(want.detections.size(), 4u);
      ASSERT_LT(want.detections.size(), static_cast<size_t>(kAnchors));  // some boxes were suppressed
      const NetOutputs got = run(instance, x);
      expectNear(got.boxes, want.boxes, "box coordinate");
      expectNear(got.prob, want.prob, "probability");
      nolktest::expectDetections(got.detections, want.detections, 100.0f, kTolerance);
    }
  }
}

// tools/classic_fixture_gen/make_ssd_head_golden.py rebuilt the net, the decode and the suppression in
// PyTorch from the generator's natural-weight dump; each case holds the decoded boxes (box-major), the
// class probabilities ([6][42]) and the detections, six values each (box, class, score).
TEST(SsdHead, MatchesThePyTorchGolden) {
  const auto torch = nolktest::goldenOutputs("tests/inference/nolk/ssd_head/data/ssd_head_torch.json");
  ASSERT_EQ(torch.size(), 2u);
  const std::vector<uint8_t> model = nolkfixture::ssdHeadFp32Model(nolkfixture::ssdHeadWeights()).finish();
  NolkLLMInstance instance;
  ASSERT_EQ(nolktest::createFp32Net(instance, model, 2), 0);
  for (const auto& golden : torch) {
    SCOPED_TRACE(testing::Message() << "image " << golden.first.at(0));
    const std::vector<double>& v = golden.second;
    const size_t prob_end = 4 * kAnchors + kClasses * kAnchors;
    ASSERT_GT(v.size(), prob_end);
    ASSERT_EQ((v.size() - prob_end) % 6, 0u);
    const std::vector<float> boxes(v.begin(), v.begin() + 4 * kAnchors);
    const std::vector<float> prob(v.begin() + 4 * kAnchors, v.begin() + prob_end);
    expectClearOfTies(boxes, prob);
    std::vector<nolkref::Detection> want;
    for (size_t at = prob_end; at < v.size(); at += 6) {
      want.push_back({{static_cast<float>(v[at]), static_cast<float>(v[at + 1]), static_cast<float>(v[at + 2]),
                       static_cast<float>(v[at + 3])},
                      static_cast<float>(v[at + 4]),
                      static_cast<float>(v[at + 5])});
    }
    const NetOutputs got = run(instance, image(static_cast<uint32_t>(golden.first.at(0))));
    expectNear(got.boxes, boxes, "box coordinate");
    expectNear(got.prob, prob, "probability");
    nolktest::expectDetections(got.detections, want, 100.0f, kTolerance);
  }
}

}  // namespace
