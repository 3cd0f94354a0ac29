// Pooling (op 7), Softmax (11), ArgMax (43) and Mean (98), fp32: each against the double reference on
// shapes with channels not a multiple of 4, batch 2 -> 1 -> 2, one and four threads; then what they
// refuse.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/pooling_reference.h"
#include "tests/support/classic_fixture/fp32_op_run.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;
namespace lite = nolkllm::lite;

const char* const kFrameworks[] = {"tensorflow", "caffe", "pytorch", "onnx", "tflite"};

ClassicModel opModel(int op_type, nolktest::ParamWriter param, const std::vector<int32_t>& shape,
                     const std::vector<int32_t>& out, int framework, uint8_t format = 2) {
  ClassicLayer op;
  op.name = "op";
  op.op_type = static_cast<uint8_t>(op_type);
  op.outputs = {out};
  op.param = std::move(param);
  ClassicModel model = nolktest::oneLayerModel({shape}, op);
  model.framework = kFrameworks[framework];
  model.data_format = format;
  model.capacity_scale = 2;
  return model;
}

struct PoolCase {
  int framework;
  bool same;
  int pooling_type;  // 1 max, anything else average
  int kh, kw, sh, sw;
  std::vector<uint8_t> pads;  // top, right, bottom, left
  int activation = 0;
};

nolktest::ParamWriter poolParam(const PoolCase& c) {
  return [c](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(c.sh), static_cast<uint8_t>(c.sw)};
    const std::vector<uint8_t> kernel = {1, 1, static_cast<uint8_t>(c.kh), static_cast<uint8_t>(c.kw)};
    return lite::CreatePoolingParam(fbb, fbb.CreateVector(c.pads), fbb.CreateVector(strides),
                                    fbb.CreateVector(kernel), static_cast<uint8_t>(c.activation), c.same ? 0 : 1,
                                    static_cast<uint8_t>(c.pooling_type))
        .Union();
  };
}

class ReductionCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

using Reference = std::function<std::vector<double>(const std::vector<float>&, const std::vector<int>&)>;

// Runs `model` for batch 2 -> 1 -> 2 on one and four threads and compares the NCHW output with the
// reference within `tolerance` relative to max(1, |value|).
void expectMatches(const ClassicModel& model, const std::vector<int>& chw, const Reference& reference,
                   double tolerance = 1e-5) {
  for (int threads : {1, 4}) {
    ClassicOpHarness h(model, {threads});
    ASSERT_EQ(h.status(), 0);
    for (int n : {2, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", batch " << n);
      const std::vector<int> dims = {n, chw[0], chw[1], chw[2]};
      std::vector<float> x = nolktest::testValues(nolktest::elementsOf(dims), n + threads);
      const auto run = nolktest::runFp32(h, {{"data", dims, x}}, "op", model.channelBlock());
      ASSERT_TRUE(run.ok);
      EXPECT_TRUE(run.guard_intact);
      const std::vector<double> want = reference(x, dims);
      ASSERT_EQ(run.nchw.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(run.nchw[i], want[i], tolerance * std::max(1.0, std::abs(want[i]))) << "i " << i;
      }
    }
  }
}

TEST_F(ReductionCPU, PoolingMatchesTheReferenceForEveryFramework) {
  const std::vector<uint8_t> none = {0, 0, 0, 0}, one = {1, 1, 1, 1}, top = {1, 0, 0, 0};
  const PoolCase cases[] = {
      {2, false, 0, 3, 3, 2, 2, one},      // pytorch: padded taps count in the divisor
      {2, false, 1, 3, 3, 2, 2, top},      // pytorch: the odd pad goes to the top
      {3, false, 0, 2, 2, 2, 2, none},     // onnx: no border at all
      {1, false, 0, 3, 3, 2, 2, top},      // caffe: the odd pad goes to the bottom
      {1, false, 1, 3, 2, 2, 1, none},     // caffe: truncating output size
      {1, false, 0, 7, 6, 1, 1, none},     // global average
      {1, false, 1, 7, 6, 1, 1, none},     // global maximum
      {0, true, 0, 3, 3, 2, 2, one},       // tensorflow SAME: divisor counts the taps inside
      {0, true, 1, 3, 3, 2, 2, none},      // SAME without pads: windows hang over the bottom
      {0, false, 2, 2, 2, 2, 2, none},     // VALID; pooling type 2 is an average
      {4, false, 1, 3, 3, 1, 1, none, 1},  // tflite max with ReLU
      {2, false, 0, 3, 3, 1, 1, one, 1},   // average with ReLU
      {2, false, 0, 3, 3, 1, 1, one, 2},   // code 2 is not applied here
  };
  const std::vector<int> chw = {6, 7, 6};
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(testing::Message() << kFrameworks[c.framework] << " same " << c.same << " type " << c.pooling_type
                                    << " kernel " << c.kh << "x" << c.kw << " pads " << int(c.pads[0])
                                    << int(c.pads[1]) << int(c.pads[2]) << int(c.pads[3]));
    const nolkref::PoolAxis rows =
        nolkref::poolAxisReference(c.framework, c.same, chw[1], c.kh, c.sh, c.pads[0], c.pads[2]);
    const nolkref::PoolAxis cols =
        nolkref::poolAxisReference(c.framework, c.same, chw[2], c.kw, c.sw, c.pads[3], c.pads[1]);
    const ClassicModel model =
        opModel(7, poolParam(c), {2, chw[0], chw[1], chw[2]}, {2, chw[0], rows.out, cols.out}, c.framework);
    expectMatches(model, chw, [&](const std::vector<float>& x, const std::vector<int>& d) {
      std::vector<double> y =
          nolkref::poolReference(x, d, c.pooling_type == 1, c.framework == 0, c.kh, c.kw, c.sh, c.sw, rows, cols);
      if (c.activation == 1) {
        for (double& v : y) v = std::max(v, 0.0);
      }
      return y;
    });
  }
}

// The output sizes of the framework rules, read from the net after its resize pass.
TEST_F(ReductionCPU, PoolingOutputSizes) {
  struct Size {
    int framework;
    bool same;
    int h, kh, sh;
    std::vector<uint8_t> pads;
    int out_h;
  };
  const Size sizes[] = {
      {0, true, 5, 3, 2, {0, 0, 0, 0}, 3}, {0, false, 5, 2, 2, {0, 0, 0, 0}, 2}, {0, false, 5, 3, 2, {0, 0, 0, 0}, 2},
      {1, false, 6, 3, 2, {0, 0, 0, 0}, 2}, {2, false, 5, 2, 1, {1, 0, 0, 0}, 5},
  };
  for (const Size& s : sizes) {
    SCOPED_TRACE(testing::Message() << kFrameworks[s.framework] << " H " << s.h);
    const PoolCase c{s.framework, s.same, 0, s.kh, 1, s.sh, 1, s.pads};
    ClassicOpHarness h(opModel(7, poolParam(c), {1, 3, s.h, 4}, {1, 3, 1, 4}, s.framework));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(h.feature("op")->dims_, (std::vector<int>{1, 3, s.out_h, 4}));
  }
}

// Max pooling of an all-negative input: a padded position never wins.
TEST_F(ReductionCPU, MaxPoolingIgnoresPaddingOfNegativeInputs) {
  const PoolCase c{2, false, 1, 3, 3, 2, 2, {1, 1, 1, 1}};
  ClassicOpHarness h(opModel(7, poolParam(c), {1, 5, 4, 4}, {1, 5, 2, 2}, 2));
  ASSERT_EQ(h.status(), 0);
  std::vector<float> x(5 * 16);
  for (size_t i = 0; i < x.size(); ++i) x[i] = -1.0f - static_cast<float>(i);
  const auto run = nolktest::runFp32(h, {{"data", {1, 5, 4, 4}, x}}, "op", 4);
  ASSERT_TRUE(run.ok);
  for (float v : run.nchw) EXPECT_LT(v, 0.0f);
  EXPECT_EQ(run.nchw[0], -1.0f);  // corner window: inputs 0, 1, 4, 5 of channel 0
}

nolktest::ParamWriter softmaxParam(int axis) {
  return [axis](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    return lite::CreateSoftmaxParam(fbb, 0, axis).Union();
  };
}

// Softmax over the channels (dims [N, C, H, W]) at every pixel, or along the rows for `rows`.
std::vector<double> softmaxOf(const std::vector<float>& x, const std::vector<int>& d, bool rows) {
  std::vector<double> y(x.size());
  const size_t plane = static_cast<size_t>(d[2]) * d[3];
  for (int n = 0; n < d[0]; ++n) {
    const size_t image = static_cast<size_t>(n) * d[1] * plane;
    if (rows) {
      for (size_t r = 0; r < static_cast<size_t>(d[1]) * d[2]; ++r) nolkref::softmaxReference(x, y, image + r * d[3], d[3], 1);
    } else {
      for (size_t p = 0; p < plane; ++p) nolkref::softmaxReference(x, y, image + p, d[1], plane);
    }
  }
  return y;
}

TEST_F(ReductionCPU, SoftmaxMatchesTheReference) {
  struct Case {
    int framework, axis;
    uint8_t format;
    std::vector<int> chw;
    bool rows;
  };
  const Case cases[] = {
      {0, -1, 2, {10, 1, 1}, false},  // tensorflow -1 is the channel axis
      {3, -1, 2, {10, 1, 1}, false},  // a 1 x 1 plane is over the channels whatever the axis
      {2, 1, 0, {6, 1, 1}, false},    // plain layout
      {3, 3, 2, {6, 3, 5}, true},     // along each row
      {3, 2, 2, {6, 3, 5}, false},    // over the channels at each pixel
      {3, 2, 2, {3, 3, 5}, false},    // fewer than 4 channels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << kFrameworks[c.framework] << " axis " << c.axis << " format " << int(c.format)
                                    << " C " << c.chw[0] << " H " << c.chw[1]);
    const std::vector<int32_t> shape = {2, c.chw[0], c.chw[1], c.chw[2]};
    expectMatches(opModel(11, softmaxParam(c.axis), shape, shape, c.framework, c.format), c.chw,
                  [&](const std::vector<float>& x, const std::vector<int>& d) { return softmaxOf(x, d, c.rows); });
  }
}

// Large logits stay finite, and the padding lanes of the output hold 0.
TEST_F(ReductionCPU, SoftmaxOfLargeValues) {
  for (const std::vector<int32_t>& shape : {std::vector<int32_t>{1, 2, 1, 1}, std::vector<int32_t>{1, 2, 2, 1}}) {
    ClassicOpHarness h(opModel(11, softmaxParam(2), shape, shape, 3));
    ASSERT_EQ(h.status(), 0);
    const std::vector<float> x = {1000.0f, 1000.0f, 1001.0f, 999.0f};
    const std::vector<int> dims(shape.begin(), shape.end());
    ASSERT_TRUE(h.setInput("data", dims, nolktest::toBlocked(std::vector<float>(x.begin(), x.begin() + 2 * shape[2]), dims, 4, 9.5f)));
    ASSERT_TRUE(h.forward());
    const std::vector<float> raw = h.output<float>("op");
    const float want = static_cast<float>(1.0 / (1.0 + std::exp(-1.0)));
    EXPECT_NEAR(raw[shape[2] == 1 ? 1 : 4], shape[2] == 1 ? 0.5f : want, 1e-6f);
    EXPECT_EQ(raw[2], 0.0f);
    EXPECT_EQ(raw[3], 0.0f);
  }
}

// Axis 1 on a plane: each image read as C planes of H rows of W values; row y keeps its first y + 1
// values normalised among themselves.
TEST_F(ReductionCPU, SoftmaxMaskedRows) {
  const std::vector<int32_t> shape = {2, 2, 3, 3};
  ClassicOpHarness h(opModel(11, softmaxParam(1), shape, shape, 2));
  ASSERT_EQ(h.status(), 0);
  const std::vector<int> dims = {2, 2, 3, 3};
  const std::vector<float> block = nolktest::testValues(2 * 4 * 9, 5);  // raw NC4HW4
  ASSERT_TRUE(h.setInput("data", dims, block));
  ASSERT_TRUE(h.forward());
  const std::vector<float> raw = h.output<float>("op");
  std::vector<double> want(block.size());
  for (size_t image = 0; image < 2; ++image) {
    for (size_t row = 0; row < 6; ++row) {
      const size_t first = image * 36 + row * 3, kept = row % 3 + 1;
      nolkref::softmaxReference(block, want, first, kept, 1);
      for (size_t x = 0; x < 3; ++x) {
        EXPECT_NEAR(raw[first + x], x < kept ? want[first + x] : 0.0, 1e-6) << "image " << image << " row " << row;
      }
    }
  }
}

TEST_F(ReductionCPU, ArgMaxOverChannels) {
  const std::vector<int32_t> shape = {2, 10, 3, 3};
  ClassicModel model = opModel(
      43, [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateArgMaxParam(fbb, 3).Union(); }, shape,
      {2, 1, 3, 3}, 0);
  ClassicOpHarness h(model);
  ASSERT_EQ(h.status(), 0);
  EXPECT_EQ(h.feature("op")->count_, 2 * 36);
  for (int n : {2, 1, 2}) {
    const std::vector<int> dims = {n, 10, 3, 3};
    std::vector<float> x = nolktest::testValues(nolktest::elementsOf(dims), n);
    x[1 * 9 + 4] = 50.0f;  // pixel 4 of image 0: channels 1 and 5 tie, the first wins
    x[5 * 9 + 4] = 50.0f;
    x[9 * 9 + 8] = 60.0f;  // the last channel block
    x[3 * 9 + 2] = NAN;    // NaN never wins
    const auto run = nolktest::runFp32(h, {{"data", dims, x}}, "op", 4);
    ASSERT_TRUE(run.ok);
    ASSERT_EQ(run.nchw.size(), static_cast<size_t>(n) * 9);
    for (int i = 0; i < n; ++i) {
      for (int p = 0; p < 9; ++p) {
        int best = 0;
        for (int c = 1; c < 10; ++c) {
          if (x[(i * 10 + c) * 9 + p] > x[(i * 10 + best) * 9 + p] || std::isnan(x[(i * 10 + best) * 9 + p])) best = c;
        }
        EXPECT_EQ(run.nchw[i * 9 + p], static_cast<float>(best)) << "image " << i << " pixel " << p;
      }
    }
    EXPECT_EQ(run.nchw[4], 1.0f);
    EXPECT_EQ(run.nchw[8], 9.0f);
  }
}

TEST_F(ReductionCPU, MeanOverThePlaneAndTheBatch) {
  for (uint8_t format : {uint8_t{2}, uint8_t{0}}) {
    for (int axis : {0, 1, 2, 3}) {
      if (format == 0 && axis != 0) continue;
      SCOPED_TRACE(testing::Message() << "format " << int(format) << " axis " << axis);
      const ClassicModel model = opModel(
          98, [axis](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateMeanParam(fbb, axis).Union(); },
          {2, 6, 3, 5}, {axis == 0 ? 1 : 2, 6, 1, 1}, 1, format);
      expectMatches(model, {6, 3, 5}, [axis](const std::vector<float>& x, const std::vector<int>& d) {
        const int images = axis == 0 ? 1 : d[0];
        std::vector<double> y(static_cast<size_t>(images) * d[1], 0.0);
        const size_t plane = static_cast<size_t>(d[2]) * d[3];
        for (int n = 0; n < d[0]; ++n)
          for (int c = 0; c < d[1]; ++c)
            for (size_t p = 0; p < plane; ++p) {
              y[(axis == 0 ? 0 : n * d[1]) + c] += x[(n * d[1] + c) * plane + p] / double(axis == 0 ? d[0] * plane : plane);
            }
        return y;
      });
    }
  }
}

TEST_F(ReductionCPU, Refusals) {
  *nolkllm::getLogLevel() = 4;
  struct Refusal {
    ClassicModel model;
    bool builds;  // refused by the forward rather than when the net is built
    const char* message;
  };
  const std::vector<uint8_t> none = {0, 0, 0, 0};
  const Refusal refusals[] = {
      {opModel(7, poolParam({2, false, 1, 3, 3, 0, 1, none}), {1, 3, 4, 4}, {1, 3, 2, 2}, 2), false,
       "PoolingCPU: invalid parameters."},
      {opModel(7, poolParam({2, false, 1, 5, 3, 1, 1, none}), {1, 3, 4, 4}, {1, 3, 1, 2}, 2), false,
       "PoolingCPU: a 5 x 3 window does not fit a 4 x 4 input."},
      {opModel(7, poolParam({2, false, 1, 2, 2, 2, 2, none}), {1, 3, 4, 4}, {1, 3, 2, 2}, 2, 0), true,
       "PoolingCPUFP32: data format 0 is not supported."},
      {opModel(43, [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateArgMaxParam(fbb, 1).Union(); },
               {1, 3, 2, 2}, {1, 1, 2, 2}, 2),
       true, "Func: forward() --- ArgMaxNeon: argmax neon only support channel."},
      {opModel(11, softmaxParam(1), {1, 3, 2, 2}, {1, 3, 2, 2}, 2, 0), true,
       "nolkllm::NCHW softmax not supported yet!"},
      {opModel(98, [](flatbuffers::FlatBufferBuilder& fbb) { return lite::CreateMeanParam(fbb, 1).Union(); },
               {1, 3, 2, 2}, {1, 3, 1, 1}, 2, 0),
       true, "MeanCPUFP32: data format 0 is not supported."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    nolktest::LogCapture log;
    ClassicOpHarness h(r.model);
    if (!r.builds) {
      EXPECT_EQ(h.status(), 301);
    } else {
      ASSERT_EQ(h.status(), 0);
      const std::vector<int> dims = h.feature("data")->dims_;
      ASSERT_TRUE(h.setInput("data", dims, std::vector<float>(h.feature("data")->count_, 1.0f)));
      EXPECT_FALSE(h.forward());
    }
    EXPECT_EQ(log.count(r.message), 1) << log.dump();
  }
}

}  // namespace
