// uint8 Activation (op 100) through the classic operator harness: ReLU against the int64 requantisation
// model on NCHW and NC8HW8 (padding lanes, batch change, 1 and 4 threads), the fixed-point NCHW sigmoid
// on its worked examples and against the real function, the float NC8HW8 sigmoid, and the refused codes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/quant_data_reference.h"
#include "reference/softmax_quant_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kRelu = 1, kSigmoid = 5;

struct Quant {
  float si;
  int zi;
  float so;
  int zo;
};

ClassicModel uint8Model(int code, const std::vector<int32_t>& shape, const Quant& q, bool blocked) {
  ClassicLayer op;
  op.name = "act";
  op.type = "Activation";
  op.op_type = 100;
  op.outputs = {shape};
  op.param = [code](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateActivationParam(fbb, static_cast<uint8_t>(code)).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({shape}, op);
  model.quantised(5, q.so, q.zo);
  model.layers[0].quant.scale = {q.si};
  model.layers[0].quant.zero_point = {q.zi};
  if (!blocked) model.data_format = 0;
  model.capacity_scale = 2;  // room for batch 2
  return model;
}

// Every code 0..255 in turn; the padding lanes of a block hold `pad`.
std::vector<uint8_t> codes(size_t n, const std::vector<int>& dims, bool blocked, uint8_t pad = 77) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return blocked ? nolktest::toBlocked(v, dims, 8, pad) : v;
}

// Runs batches 1, 2, 1 and compares the whole output block, padding lanes included, with `want` applied
// to the input block byte by byte.
template <class Want>
void expectBytewise(ClassicOpHarness& h, const std::vector<int>& dims, bool blocked, Want want) {
  for (int n : {1, 2, 1}) {
    const std::vector<int> d = {n, dims[1], dims[2], dims[3]};
    const std::vector<uint8_t> in = codes(static_cast<size_t>(n) * d[1] * d[2] * d[3], d, blocked);
    ASSERT_TRUE(h.setInput("data", d, in));
    ASSERT_TRUE(h.forward());
    const std::vector<uint8_t> out = h.output<uint8_t>("act");
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], want(in[i])) << "batch " << n << ", byte " << i;
    EXPECT_TRUE(h.guardIntact("act"));
  }
}

class ActivationUInt8 : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Equal scales with zero points 128 -> 0 give max(q - 128, 0) and 0 -> 0 the identity; the others halve
// (with an output zero point of 30, below which nothing may fall), triple (a left shift, saturating) and
// shrink by 25.
TEST_F(ActivationUInt8, ReluMatchesTheRequantisation) {
  const std::vector<int> dims = {1, 5, 3, 4};
  const Quant quants[] = {{1.0f, 128, 1.0f, 0}, {1.0f, 0, 1.0f, 0}, {0.05f, 100, 0.1f, 30},
                          {0.3f, 7, 0.1f, 5},   {0.02f, 255, 0.5f, 0}};
  for (const Quant& q : quants) {
    for (bool blocked : {false, true}) {
      for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "scales " << q.si << " / " << q.so << ", zero points " << q.zi << " / "
                                        << q.zo << (blocked ? ", NC8HW8" : ", NCHW") << ", threads " << threads);
        ClassicOpHarness h(uint8Model(kRelu, {1, 5, 3, 4}, q, blocked), {threads});
        ASSERT_EQ(h.status(), 0);
        expectBytewise(h, dims, blocked, [&](uint8_t c) {
          return static_cast<uint8_t>(nolkref::reluUInt8(c, q.si, q.zi, q.so, q.zo));
        });
      }
    }
  }
  // The two simplest cases in numbers.
  EXPECT_EQ(nolkref::reluUInt8(100, 1.0f, 128, 1.0f, 0), 0);
  EXPECT_EQ(nolkref::reluUInt8(200, 1.0f, 128, 1.0f, 0), 72);
  EXPECT_EQ(nolkref::reluUInt8(0, 0.05f, 100, 0.1f, 30), 30);
}

// The NCHW sigmoid is fixed point with output scale 1/256: the worked examples at scale 0.1 and zero
// point 128 (radius 120), then every code within one unit of round(256 sigmoid(x)) at three scales.
TEST_F(ActivationUInt8, SigmoidFixedPointOnNchw) {
  {
    ClassicOpHarness h(uint8Model(kSigmoid, {1, 1, 1, 6}, {0.1f, 128, 1.0f / 256, 0}, false));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data", {1, 1, 1, 6}, std::vector<uint8_t>{128, 138, 148, 118, 8, 248}));
    ASSERT_TRUE(h.forward());
    EXPECT_EQ(h.output<uint8_t>("act"), std::vector<uint8_t>({128, 187, 225, 69, 0, 255}));
  }
  const std::vector<int> dims = {1, 2, 4, 32};
  for (const Quant& q : {Quant{0.1f, 128, 1.0f / 256, 0}, Quant{0.02f, 60, 1.0f / 256, 0},
                         Quant{0.5f, 200, 1.0f / 256, 0}}) {
    SCOPED_TRACE(testing::Message() << "scale " << q.si << ", zero point " << q.zi);
    ClassicOpHarness h(uint8Model(kSigmoid, {1, 2, 4, 32}, q, false));
    ASSERT_EQ(h.status(), 0);
    for (int n : {1, 2}) {
      const std::vector<int> d = {n, 2, 4, 32};
      const std::vector<uint8_t> in = codes(static_cast<size_t>(n) * 256, d, false);
      ASSERT_TRUE(h.setInput("data", d, in));
      ASSERT_TRUE(h.forward());
      const std::vector<uint8_t> out = h.output<uint8_t>("act");
      for (size_t i = 0; i < in.size(); ++i) {
        const double x = (in[i] - q.zi) * static_cast<double>(q.si);
        const double want = std::min(255.0, std::round(256.0 / (1.0 + std::exp(-x))));
        ASSERT_NEAR(out[i], want, 1.0) << "code " << int{in[i]};
      }
    }
  }
}

// Every input code at scales from tiny (nothing saturates) to large (most codes saturate), zero points at
// both ends included, bit for bit against the fixed-point model; the model itself reproduces the worked
// examples.
TEST_F(ActivationUInt8, SigmoidFixedPointOnNchwMatchesTheModelOnEveryCode) {
  const uint8_t worked_in[] = {128, 138, 148, 118, 8, 248};
  const int64_t worked_out[] = {128, 187, 225, 69, 0, 255};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nolkref::sigmoidUInt8Nchw(worked_in[i], 0.1f, 128), worked_out[i]);
  std::vector<uint8_t> every(256);
  for (int c = 0; c < 256; ++c) every[c] = static_cast<uint8_t>(c);
  for (const Quant& q : {Quant{0.1f, 128, 1.0f / 256, 0}, Quant{0.02f, 60, 1.0f / 256, 0},
                         Quant{0.5f, 200, 1.0f / 256, 0}, Quant{0.0625f, 0, 1.0f / 256, 0},
                         Quant{0.003f, 255, 1.0f / 256, 0}, Quant{0.0371f, 131, 1.0f / 256, 0},
                         Quant{1.7f, 127, 1.0f / 256, 0}}) {
    SCOPED_TRACE(testing::Message() << "scale " << q.si << ", zero point " << q.zi);
    ClassicOpHarness h(uint8Model(kSigmoid, {1, 2, 4, 32}, q, false));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data", {1, 2, 4, 32}, every));
    ASSERT_TRUE(h.forward());
    const std::vector<uint8_t> out = h.output<uint8_t>("act");
    ASSERT_EQ(out.size(), 256u);
    for (int c = 0; c < 256; ++c) EXPECT_EQ(out[c], nolkref::sigmoidUInt8Nchw(c, q.si, q.zi)) << "code " << c;
  }
}

// The NC8HW8 sigmoid is float in the output's quantisation, over the whole padded block: x = 0 gives 128
// at 1/256, x beyond 16.619047 gives 1 (256, stored as 255).
TEST_F(ActivationUInt8, SigmoidFloatOnNc8hw8) {
  const std::vector<int> dims = {1, 3, 2, 5};
  const Quant quants[] = {{0.1f, 128, 1.0f / 256, 0}, {0.2f, 90, 1.0f / 128, 20}, {1.0f, 0, 1.0f / 256, 0}};
  for (const Quant& q : quants) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "scale " << q.si << ", output scale " << q.so << ", threads " << threads);
      ClassicOpHarness h(uint8Model(kSigmoid, {1, 3, 2, 5}, q, true), {threads});
      ASSERT_EQ(h.status(), 0);
      expectBytewise(h, dims, true, [&](uint8_t c) {
        const float x = static_cast<float>(c - q.zi) * q.si;
        const float y = x > 16.619047f ? 1.0f : x < -9.0f ? std::exp(x) : 1.0f / (1.0f + std::exp(-x));
        return static_cast<uint8_t>(std::min(std::trunc(y / q.so + static_cast<float>(q.zo)), 255.0f));
      });
    }
  }
  ClassicOpHarness h(uint8Model(kSigmoid, {1, 1, 1, 3}, {1.0f, 0, 1.0f / 256, 0}, true));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 1, 1, 3}, nolktest::toBlocked(std::vector<uint8_t>{0, 17, 200}, {1, 1, 1, 3}, 8)));
  ASSERT_TRUE(h.forward());
  const std::vector<uint8_t> out = nolktest::fromBlocked(h.output<uint8_t>("act"), {1, 1, 1, 3}, 8);
  EXPECT_EQ(out, std::vector<uint8_t>({128, 255, 255}));
}

// Codes other than ReLU and sigmoid would compute nothing: the layer is refused at creation.
TEST_F(ActivationUInt8, OtherCodesAreRefused) {
  *nolkllm::getLogLevel() = 4;
  for (int code : {0, 2, 4, 6}) {
    SCOPED_TRACE(testing::Message() << "code " << code);
    nolktest::LogCapture log;
    ClassicOpHarness h(uint8Model(code, {1, 8, 1, 2}, {0.1f, 0, 0.1f, 0}, true));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count("File: inference/runtime/cpu/arm/uint8/activation_cpu_uint8, Func: ActivationCPUUINT8() --- "
                        "ActivationCPUUINT8: received unsupported activation."),
              1)
        << log.dump();
    EXPECT_TRUE(log.contains("Create layer [act] failed.")) << log.dump();
  }
}

}  // namespace
