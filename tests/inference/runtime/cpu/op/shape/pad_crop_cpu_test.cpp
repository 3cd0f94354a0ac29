// Pad (op 25) and Crop (op 108), fp32: zero and reflection padding against the reference (blocked and
// plain layouts), the all-zero mode, refused pads; crop's copy and width paths, and the shapes it
// refuses.
#include "reference/shape_reference.h"
#include "shape_test_kit.h"
#include "tests/support/log_capture.h"

namespace {

using namespace shapetest;

ClassicLayer padLayer(const std::vector<uint8_t>& pads, uint8_t mode, uint8_t mirror,
                      const std::vector<int32_t>& out_dims) {
  ClassicLayer op;
  op.name = "pad";
  op.op_type = 25;
  op.outputs = {out_dims};
  op.param = [pads, mode, mirror](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreatePadParam(fbb, fbb.CreateVector(pads), mode, mirror).Union();
  };
  return op;
}

// Padding lanes of a padded pixel come from the input's (zero) padding lanes or the cleared output.
std::vector<float> padded(const std::vector<float>& natural, const std::vector<int>& dims, int b) {
  return nolktest::toBlocked(natural, dims, b, 0.0f);
}

TEST(PadCPU, ZeroAndReflectionMatchTheReference) {
  struct Case {
    const char* name;
    std::vector<int> in;
    std::vector<uint8_t> pads;  // p[2..5]: top, right, bottom, left
    bool reflect;
  };
  const Case cases[] = {
      {"zero, top 1 left 2", {1, 4, 2, 2}, {0, 0, 1, 0, 0, 2}, false},
      {"zero, all sides, two images", {2, 5, 3, 4}, {0, 0, 1, 2, 3, 4}, false},
      {"reflect row a b c d, left 2 right 1", {1, 1, 1, 4}, {0, 0, 0, 1, 0, 2}, true},
      {"reflect all sides up to the limit", {2, 6, 3, 4}, {0, 0, 2, 3, 1, 2}, true},
  };
  for (const Case& c : cases) {
    for (uint8_t format : {uint8_t{2}, uint8_t{0}}) {
      SCOPED_TRACE(testing::Message() << c.name << (format == 0 ? ", NCHW" : ", NC4HW4"));
      const int b = format == 2 ? 4 : 1;
      const std::vector<float> in = naturalValues<float>(static_cast<size_t>(c.in[0]) * c.in[1] * c.in[2] * c.in[3]);
      std::vector<int> od;
      const std::vector<float> want =
          nolkref::padReference(in, c.in, c.pads[2], c.pads[3], c.pads[4], c.pads[5], c.reflect, &od);
      ClassicModel model = nolktest::oneLayerModel({c.in}, padLayer(c.pads, c.reflect ? 1 : 0, c.reflect ? 1 : 0, od));
      model.data_format = format;
      ClassicOpHarness h(std::move(model), {4});
      ASSERT_EQ(h.status(), 0);
      ASSERT_TRUE(h.setInput("data", c.in, nolktest::toBlocked(in, c.in, b)));
      ASSERT_TRUE(h.forward());
      EXPECT_EQ(h.feature("pad")->dims_, od);
      EXPECT_EQ(h.output<float>("pad"), padded(want, od, b));
      EXPECT_TRUE(h.guardIntact("pad"));
    }
  }
}

// Pad mode 1 with a mirror mode other than 1 clears an NC4HW4 output, interior included; NCHW data is
// padded with zeros and keeps its input.
TEST(PadCPU, MirrorModeZeroGivesZeros) {
  const std::vector<int> in_dims = {1, 3, 2, 2};
  const std::vector<float> in = naturalValues<float>(12);
  for (uint8_t format : {uint8_t{2}, uint8_t{0}}) {
    SCOPED_TRACE(format == 0 ? "NCHW" : "NC4HW4");
    const int b = format == 2 ? 4 : 1;
    ClassicModel model = nolktest::oneLayerModel({in_dims}, padLayer({0, 0, 1, 1, 1, 1}, 1, 0, {1, 3, 4, 4}));
    model.data_format = format;
    ClassicOpHarness h(std::move(model));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data", in_dims, nolktest::toBlocked(in, in_dims, b)));
    ASSERT_TRUE(h.forward());
    std::vector<int> od;
    const std::vector<float> kept = nolkref::padReference(in, in_dims, 1, 1, 1, 1, false, &od);
    EXPECT_EQ(h.output<float>("pad"), b == 4 ? std::vector<float>(4 * 16, 0.0f) : kept);
    EXPECT_EQ(h.feature("pad")->dims_, od);
  }
}

TEST(PadCPU, BadPadsAreRefused) {
  struct Case {
    std::vector<uint8_t> pads;
    uint8_t mode, mirror;
    const char* message;
  };
  const Case cases[] = {
      {{0, 0, 3, 0, 0, 0}, 1, 1, "PadCPU: reflection pads 3 0 0 0 are not narrower than the input 3x4."},
      {{0, 0, 0, 0, 0, 4}, 1, 1, "PadCPU: reflection pads 0 0 0 4 are not narrower than the input 3x4."},
      {{0, 0, 1, 1, 1}, 0, 0, "PadCPU: invalid parameters: pads has 5 entries, 6 needed."},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    ClassicOpHarness h(nolktest::oneLayerModel({{1, 2, 3, 4}}, padLayer(c.pads, c.mode, c.mirror, {1, 2, 9, 9})));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

ClassicLayer cropLayer(const std::vector<int32_t>& out_dims) {
  ClassicLayer op;
  op.name = "crop";
  op.op_type = 108;
  op.outputs = {out_dims};
  op.param = [](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateCropParam(fbb, 2, fbb.CreateVector(std::vector<uint8_t>{0, 0, 1, 1})).Union();
  };
  return op;
}

// The output takes the input's shape: every image is copied, padding lanes included.
TEST(CropCPU, EqualShapesCopy) {
  const std::vector<int> dims = {2, 5, 2, 3};
  ClassicOpHarness h(nolktest::oneLayerModel({{2, 5, 2, 3}}, cropLayer({2, 5, 2, 3})));
  ASSERT_EQ(h.status(), 0);
  const std::vector<float> block = nolktest::toBlocked(naturalValues<float>(60), dims, 4, -1.0f);
  ASSERT_TRUE(h.setInput("data", dims, block));
  ASSERT_TRUE(h.forward());
  EXPECT_EQ(h.feature("crop")->dims_, dims);
  EXPECT_EQ(h.output<float>("crop"), block);
}

// A narrower output (as a graph may give it after the shape pass) keeps the first columns of every
// row of every image; other shape pairs are refused.
TEST(CropCPU, WidthCropAndRefusedShapes) {
  struct Case {
    std::vector<int> top;
    const char* message;  // null when computed
  };
  const Case cases[] = {
      {{2, 5, 2, 2}, nullptr},
      {{2, 5, 1, 3}, "crop not implemented with top 5x1x3 bottom 5x2x3"},
      {{2, 5, 2, 4}, "crop not implemented with top 5x2x4 bottom 5x2x3"},
  };
  const std::vector<int> dims = {2, 5, 2, 3};
  for (const Case& c : cases) {
    ClassicOpHarness h(nolktest::oneLayerModel({{2, 5, 2, 3}}, cropLayer({2, 5, 2, 4})));
    ASSERT_EQ(h.status(), 0);
    const std::vector<float> in = naturalValues<float>(60);
    ASSERT_TRUE(h.setInput("data", dims, nolktest::toBlocked(in, dims, 4)));
    nolkllm::FeatureMap* top = h.feature("crop");
    top->dims_ = c.top;
    std::vector<float> before(h.output<float>("crop"));
    nolktest::LogCapture log;
    const int result = h.op("crop")->forward();
    if (c.message != nullptr) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(log.count(c.message), 1) << log.dump();
      EXPECT_EQ(h.output<float>("crop"), before);
      continue;
    }
    ASSERT_EQ(result, 0);
    std::vector<float> want;
    for (int n = 0; n < 2; ++n)
      for (int ch = 0; ch < 5; ++ch)
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 2; ++x) want.push_back(in[nolkref::at(dims, n, ch, y, x)]);
    const std::vector<float> got = h.output<float>("crop");
    EXPECT_EQ(nolktest::fromBlocked(got, c.top, 4), want);
  }
}

}  // namespace
