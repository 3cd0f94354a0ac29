// Arithmetic (op 14), fp32: every kind against the double reference, with the second operand as a
// second input (in either position) or a constant tensor, per channel, per pixel or element by element,
// per image or shared by the batch; then the kinds and shapes it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/activation_reference.h"
#include "reference/elementwise_reference.h"
#include "tests/support/classic_fixture/fp32_op_run.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

enum class Operand { kNone, kFirst, kSecond, kWeight };

struct Case {
  std::string kind;
  std::vector<int32_t> x;
  Operand where = Operand::kNone;
  std::vector<int32_t> s = {};  // the operand's shape (or the dot tensor's)
  int activation = 0;
  uint8_t format = 2;
};

constexpr float kA = 1.75f, kB = -0.5f;

ClassicModel arithmeticModel(const Case& c) {
  ClassicLayer op;
  op.name = "arith";
  op.type = "Arithmetic";
  op.op_type = 14;
  op.outputs = {c.x};
  op.param = [c](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateArithmeticParamDirect(fbb, c.kind.c_str(), kA, kB, 3,
                                                      static_cast<uint8_t>(c.activation))
        .Union();
  };
  std::vector<std::vector<int32_t>> inputs = {c.x};
  if (c.where == Operand::kFirst) inputs = {c.s, c.x};
  if (c.where == Operand::kSecond) inputs = {c.x, c.s};
  ClassicModel model;
  if (c.where == Operand::kWeight || (c.kind == "DOT" && !c.s.empty())) {
    const std::vector<int> dims = nolktest::dimsOf(c.s);
    std::vector<float> values = nolktest::testValues(nolktest::elementsOf(dims), 99);
    op.weights = {0};
    model = nolktest::oneLayerModel(inputs, op);
    // NC4HW4 weights hold whole channel blocks: blocked dim 1, or a one-dimensional list padded to 4.
    // The dot tensor is read as a plain list of rows, stored in an area of the blocked size.
    if (c.format == 2 && dims.size() == 4 && c.kind != "DOT") values = nolktest::toBlocked(values, dims, 4);
    if (c.format == 2) {
      values.resize(dims.size() == 1 ? (values.size() + 3) / 4 * 4 : nolktest::blockedCount(dims, 4), 0.0f);
    }
    model.weights.push_back({c.s, nolktest::bytesOf(values), 4, false, {}});
  } else {
    model = nolktest::oneLayerModel(inputs, op);
  }
  model.data_format = c.format;
  return model;
}

class ArithmeticCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

TEST_F(ArithmeticCPU, EveryKindMatchesTheReference) {
  const std::vector<int32_t> x = {2, 5, 3, 3};
  const Case cases[] = {
      {"MAD", x},
      {"NEG", x},
      {"SUB", x},
      {"SUB_REVERSE", x},
      {"MUL", x},
      {"MUL", x, Operand::kNone, {}, 0, 0},
      {"TRIL", x},
      {"TRIL", x, Operand::kNone, {}, 0, 0},
      {"SCALE", x, Operand::kSecond, {2, 5, 1, 1}, 0},
      {"SCALE", x, Operand::kSecond, {2, 5, 1, 1}, 1},
      {"SCALE", x, Operand::kSecond, {2, 5, 1, 1}, 7},
      {"SCALE", x, Operand::kSecond, {1, 5, 1, 1}, 1},  // one image of scales for the batch
      {"SCALE", x, Operand::kSecond, {2, 1, 3, 3}, 1},  // per pixel: no activation
      {"SCALE", x, Operand::kFirst, {2, 5, 1, 1}},      // the full-shaped input becomes the main one
      {"SCALE", x, Operand::kWeight, {1, 5, 1, 1}},
      {"ELTWISE_MUL", x, Operand::kSecond, x},
      {"ELTWISE_MUL", x, Operand::kSecond, {1, 1, 3, 3}},
      {"ELTWISE_MUL", x, Operand::kWeight, {5}},
      {"ELTWISE_ADD", x, Operand::kFirst, x},
      {"ELTWISE_ADD", x, Operand::kSecond, {2, 5, 1, 1}},
      {"ELTWISE_ADD", x, Operand::kWeight, {1, 5, 3, 3}},
      {"DOT", {1, 3, 3, 5}, Operand::kNone, {1, 1, 2, 1}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.kind << ", format " << int(c.format) << ", operand "
                                      << static_cast<int>(c.where) << ", activation " << c.activation << ", threads "
                                      << threads);
      ClassicOpHarness h(arithmeticModel(c), {threads});
      ASSERT_EQ(h.status(), 0);
      const std::vector<int> xd = nolktest::dimsOf(c.x), sd = nolktest::dimsOf(c.s);
      const std::vector<float> xv = nolktest::testValues(nolktest::elementsOf(xd), 1);
      std::vector<float> sv = nolktest::testValues(nolktest::elementsOf(sd), c.where == Operand::kWeight ? 99 : 2);
      if (c.kind == "DOT") sv = nolktest::testValues(nolktest::elementsOf(sd), 99);
      std::vector<nolktest::Fp32Input> inputs = {{"data", xd, xv}};
      if (c.where == Operand::kSecond) inputs = {{"data0", xd, xv}, {"data1", sd, sv}};
      if (c.where == Operand::kFirst) inputs = {{"data0", sd, sv}, {"data1", xd, xv}};
      const auto run = nolktest::runFp32(h, inputs, "arith", c.format == 2 ? 4 : 1);
      ASSERT_TRUE(run.ok);
      EXPECT_TRUE(run.guard_intact);
      std::vector<int> sdims = sd;
      if (sdims.size() == 1) sdims = {1, sd[0], 1, 1};
      const std::vector<double> want = nolkref::arithmeticReference(c.kind, xv, xd, sv, sdims, kA, kB, c.activation);
      ASSERT_EQ(run.nchw.size(), want.size());
      const bool per_channel = c.kind == "SCALE" && sdims[2] * sdims[3] == 1;  // SCALE always has an operand
      const int applied = per_channel ? c.activation : 0;
      for (size_t i = 0; i < want.size(); ++i) {
        const double tolerance = std::max(1e-6 * std::max(1.0, std::abs(want[i])),
                                          nolkref::activationTolerance(applied, want[i]));
        ASSERT_NEAR(run.nchw[i], want[i], tolerance) << i;
      }
    }
  }
}

// Kinds the layout does not compute, and an activation SCALE cannot apply, fail the forward.
TEST_F(ArithmeticCPU, UnsupportedKindsFailTheForward) {
  *nolkllm::getLogLevel() = 4;
  const std::vector<int32_t> x = {1, 4, 2, 2};
  struct Refusal {
    Case c;
    const char* message;
  };
  const Refusal refusals[] = {
      {{"OFFSET", x, Operand::kWeight, {1, 4, 1, 1}}, "Func: forward() --- NC4HW4 Received unsupported arithmetic type: OFFSET!"},
      {{"POW", x}, "Func: forward() --- NC4HW4 Received unsupported arithmetic type: POW!"},
      {{"NEG", x, Operand::kNone, {}, 0, 0}, "Func: forward() --- NCHW Received unsupported arithmetic type: NEG!"},
      {{"SCALE", x, Operand::kSecond, {1, 4, 1, 1}, 5}, "Func: forward() --- Received unsupported activation after scale!"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    ClassicOpHarness h(arithmeticModel(r.c));
    ASSERT_EQ(h.status(), 0);
    std::vector<nolktest::Fp32Input> inputs = {{"data", {1, 4, 2, 2}, std::vector<float>(16, 1.0f)}};
    if (r.c.where == Operand::kSecond)
      inputs = {{"data0", {1, 4, 2, 2}, std::vector<float>(16, 1.0f)}, {"data1", {1, 4, 1, 1}, {1, 2, 3, 4}}};
    nolktest::LogCapture log;
    EXPECT_FALSE(nolktest::runFp32(h, inputs, "arith", r.c.format == 2 ? 4 : 1).ok);
    EXPECT_EQ(log.count(r.message), 1) << log.dump();
  }
}

// Shapes the kind cannot compute are refused when the net resizes, so it never runs on them; a second
// input, which may still hold the previous run's shape while the inputs are given, and a TRIL plane that
// is not square fail the forward with -3 and leave the output as it was.
TEST_F(ArithmeticCPU, ShapesItCannotComputeAreRefused) {
  *nolkllm::getLogLevel() = 1;  // the TRIL line is a debug line
  struct Refusal {
    Case c;
    const char* message;
  };
  const Refusal at_forward[] = {
      {{"SCALE", {1, 5, 3, 3}, Operand::kSecond, {1, 3, 1, 1}},
       "Func: forward() --- Received unsupported input dim 3 from scale, got bottom plane 9 and scale plane 1"},
      {{"ELTWISE_MUL", {2, 5, 3, 3}, Operand::kSecond, {3, 5, 1, 1}},
       "Func: forward() --- ArithmeticCPU: ELTWISE_MUL operand has 3 images for 2."},
      {{"TRIL", {1, 2, 3, 4}}, "Tril bottom_h != bottom_w"},
      {{"TRIL", {1, 2, 3, 4}, Operand::kNone, {}, 0, 0}, "Tril bottom_h != bottom_w"},
  };
  for (const Refusal& r : at_forward) {
    SCOPED_TRACE(r.message);
    ClassicOpHarness h(arithmeticModel(r.c));
    ASSERT_EQ(h.status(), 0);
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count(r.message), 1) << log.dump();
    for (uint32_t bits : h.output<uint32_t>("arith")) ASSERT_EQ(bits, 0x01010101u * ClassicOpHarness::kSentinel);
    EXPECT_EQ(h.op("arith")->forward(), -3);
  }
  const Refusal refusals[] = {
      {{"ELTWISE_ADD", {1, 5, 3, 3}, Operand::kWeight, {1, 5, 2, 3}},
       "ArithmeticCPU: ELTWISE_ADD operand [1, 5, 2, 3] does not fit input [1, 5, 3, 3]."},
      {{"ELTWISE_MUL", {2, 5, 3, 3}, Operand::kWeight, {3, 5, 1, 1}}, "ArithmeticCPU: ELTWISE_MUL operand has 3 images for 2."},
      {{"DOT", {1, 4, 3, 5}, Operand::kNone, {1, 1, 4, 1}}, "ArithmeticCPUFP32: dot dims do not match."},
      {{"DOT", {1, 4, 3, 5}, Operand::kNone, {1, 2, 1, 2}}, "ArithmeticCPUFP32: dot dims do not match."},
      {{"MUL", {1, 4, 3, 5}, Operand::kNone, {}, 0, 3}, "ArithmeticCPU: data format 3 is not supported."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    nolktest::LogCapture log;
    ClassicOpHarness h(arithmeticModel(r.c));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(std::string("Func: resize() --- ") + r.message), 1) << log.dump();
  }
}

// A constant of no images declaring 641 x 6700417 = 2^32 + 1 pixels, which 32-bit arithmetic would read
// as one value per channel: its plane is counted in 64 bits.
TEST_F(ArithmeticCPU, OperandPlaneIsCountedIn64Bits) {
  *nolkllm::getLogLevel() = 4;
  ClassicModel model = arithmeticModel({"SCALE", {1, 4, 3, 3}, Operand::kWeight, {1, 4, 1, 1}});
  model.weights[0].dims = {0, 4, 641, 6700417};
  nolktest::LogCapture log;
  ClassicOpHarness h(std::move(model));
  EXPECT_EQ(h.status(), 301);
  EXPECT_EQ(log.count("Func: resize() --- Received unsupported input dim 4 from scale, got bottom plane 9 and "
                      "scale plane 4294967297"),
            1)
      << log.dump();
}

TEST_F(ArithmeticCPU, AKindWithoutItsTensorIsRefusedAtCreation) {
  *nolkllm::getLogLevel() = 4;
  for (const char* kind : {"SCALE", "ELTWISE_ADD", "DOT"}) {
    SCOPED_TRACE(kind);
    nolktest::LogCapture log;
    ClassicOpHarness h(arithmeticModel({kind, {1, 4, 2, 2}}));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(std::string("ArithmeticCPU: ") + kind + " needs a second input or a weight tensor."), 1)
        << log.dump();
  }
}

}  // namespace
