// 8-bit Add (op 13), int8 and uint8 leaves: NC8HW8 sums against the int64 model (padding lanes, odd
// widths, batches of one and two, 1 and 4 threads), the worked examples with ties and saturation, and the
// refused shapes and layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/quant_data_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

struct AddQuant {
  float s1;
  int z1;
  float s2;
  int z2;
  float so;
  int zo;
};

template <class T>
ClassicModel add8Model(const std::vector<int32_t>& a, const std::vector<int32_t>& b, const AddQuant& q) {
  ClassicLayer op;
  op.name = "add";
  op.type = "Add";
  op.op_type = 13;
  op.outputs = {a};
  op.param = [](flatbuffers::FlatBufferBuilder& fbb) { return nolkllm::lite::CreateAddParam(fbb, 0).Union(); };
  ClassicModel model = nolktest::oneLayerModel({a, b}, op);
  model.quantised(std::is_signed<T>::value ? 1 : 5, q.so, q.zo);
  model.layers[0].quant.scale = {q.s1};
  model.layers[0].quant.zero_point = {q.z1};
  model.layers[1].quant.scale = {q.s2};
  model.layers[1].quant.zero_point = {q.z2};
  model.capacity_scale = 2;  // room for batch 2
  return model;
}

template <class T>
int64_t referenceSum(T x1, T x2, const AddQuant& q) {
  constexpr int64_t lo = std::is_signed<T>::value ? -128 : 0, hi = std::is_signed<T>::value ? 127 : 255;
  return nolkref::addQuant8(x1, q.s1, q.z1, x2, q.s2, q.z2, q.so, q.zo, lo, hi);
}

// Runs one sum of NCHW codes `a` + `b` of shape `dims` and returns the output, back in NCHW.
template <class T>
std::vector<T> runAdd(ClassicOpHarness& h, const std::vector<int>& dims, const std::vector<T>& a,
                      const std::vector<T>& b) {
  EXPECT_TRUE(h.setInput("data0", dims, nolktest::toBlocked(a, dims, 8)));
  EXPECT_TRUE(h.setInput("data1", dims, nolktest::toBlocked(b, dims, 8)));
  EXPECT_TRUE(h.forward());
  return nolktest::fromBlocked(h.output<T>("add"), dims, 8);
}

// Fills the output with a mark the refused forward must leave in place.
template <class T>
std::vector<T> markOutput(ClassicOpHarness& h) {
  const size_t n = h.output<T>("add").size();
  auto* data = static_cast<T*>(h.feature("add")->memBlock()->data_);
  std::fill(data, data + n, T(0x5A));
  return std::vector<T>(n, T(0x5A));
}

class Add8Bit : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Equal quantisations, unequal input scales (either larger), an output finer than the inputs (saturates),
// one so fine that the sum's rescaling shifts left, and far-off zero points. The whole block is compared, padding lanes included (they hold distinct
// codes in the two inputs).
template <class T>
void expectMatchesTheModel(const std::vector<AddQuant>& quants) {
  for (const AddQuant& q : quants) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "scales " << q.s1 << ", " << q.s2 << " -> " << q.so << ", zero points "
                                      << q.z1 << ", " << q.z2 << " -> " << q.zo << ", threads " << threads);
      ClassicOpHarness h(add8Model<T>({1, 5, 3, 3}, {1, 5, 3, 3}, q), {threads});
      ASSERT_EQ(h.status(), 0);
      for (int n : {1, 2}) {
        const std::vector<int> d = {n, 5, 3, 3};
        const size_t count = static_cast<size_t>(n) * 45;
        std::vector<T> a(count), b(count);
        for (size_t i = 0; i < count; ++i) {
          a[i] = static_cast<T>(i * 37 + 11);
          b[i] = static_cast<T>(i * 91 + 200);
        }
        const std::vector<T> ab = nolktest::toBlocked(a, d, 8, T(5)), bb = nolktest::toBlocked(b, d, 8, T(250));
        ASSERT_TRUE(h.setInput("data0", d, ab));
        ASSERT_TRUE(h.setInput("data1", d, bb));
        ASSERT_TRUE(h.forward());
        const std::vector<T> out = h.output<T>("add");
        ASSERT_EQ(out.size(), ab.size());
        for (size_t i = 0; i < out.size(); ++i) {
          ASSERT_EQ(out[i], referenceSum(ab[i], bb[i], q)) << "batch " << n << ", byte " << i;
        }
        EXPECT_TRUE(h.guardIntact("add"));
      }
    }
  }
}

TEST_F(Add8Bit, Int8MatchesTheModel) {
  expectMatchesTheModel<int8_t>({{0.1f, 0, 0.1f, 0, 0.1f, 0},
                                 {0.05f, -10, 0.2f, 30, 0.15f, 5},
                                 {0.3f, 100, 0.02f, -128, 0.01f, -20},
                                 {0.5f, 0, 0.5f, 0, 1.0f, 0},
                                 {0.5f, 0, 0.25f, -1, 5e-7f, 3}});
}

TEST_F(Add8Bit, UInt8MatchesTheModel) {
  expectMatchesTheModel<uint8_t>({{0.1f, 128, 0.1f, 128, 0.1f, 128},
                                  {0.05f, 0, 0.2f, 255, 0.15f, 60},
                                  {0.3f, 200, 0.02f, 7, 0.01f, 0},
                                  {0.5f, 128, 0.25f, 100, 5e-7f, 128}});
}

// Equal scales 0.1 saturate 100 + 100 at 127 (int8) and give 200 (uint8); halves over an output of
// twice their scale round ties away from zero (3 -> 2, -3 -> -2); uint8 zero points 128 keep 128 + 128 at
// 128.
TEST_F(Add8Bit, WorkedExamples) {
  const std::vector<int> d = {1, 1, 1, 3};
  {
    ClassicOpHarness h(add8Model<int8_t>({1, 1, 1, 3}, {1, 1, 1, 3}, {0.1f, 0, 0.1f, 0, 0.1f, 0}));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(runAdd<int8_t>(h, d, {100, -100, 7}, {100, -100, -3}), std::vector<int8_t>({127, -128, 4}));
  }
  {
    ClassicOpHarness h(add8Model<int8_t>({1, 1, 1, 3}, {1, 1, 1, 3}, {0.5f, 0, 0.5f, 0, 1.0f, 0}));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(runAdd<int8_t>(h, d, {3, -3, 1}, {0, 0, 0}), std::vector<int8_t>({2, -2, 1}));
  }
  {
    ClassicOpHarness h(add8Model<uint8_t>({1, 1, 1, 3}, {1, 1, 1, 3}, {0.1f, 0, 0.1f, 0, 0.1f, 0}));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(runAdd<uint8_t>(h, d, {100, 200, 0}, {100, 100, 0}), std::vector<uint8_t>({200, 255, 0}));
  }
  {
    ClassicOpHarness h(add8Model<uint8_t>({1, 1, 1, 3}, {1, 1, 1, 3}, {0.1f, 128, 0.1f, 128, 0.1f, 128}));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(runAdd<uint8_t>(h, d, {128, 0, 255}, {128, 0, 255}), std::vector<uint8_t>({128, 0, 255}));
  }
}

// A negative size that reaches the layer counts as its absolute value: the sum is computed, not skipped.
TEST_F(Add8Bit, NegativeSizeUsesItsAbsoluteValue) {
  const std::vector<int> d = {1, 8, 1, 2};
  ClassicOpHarness h(add8Model<uint8_t>(d, d, {0.1f, 0, 0.1f, 0, 0.1f, 0}));
  ASSERT_EQ(h.status(), 0);
  const std::vector<int> negative = {1, 8, -1, 2};
  ASSERT_TRUE(h.setInput("data0", negative, nolktest::toBlocked(std::vector<uint8_t>(16, 1), d, 8)));
  ASSERT_TRUE(h.setInput("data1", negative, nolktest::toBlocked(std::vector<uint8_t>(16, 2), d, 8)));
  markOutput<uint8_t>(h);
  ASSERT_TRUE(h.forward());
  EXPECT_EQ(nolktest::fromBlocked(h.output<uint8_t>("add"), d, 8), std::vector<uint8_t>(16, 3));
}

// Inputs of different shapes fail the forward with -2 and leave the output untouched; an NCHW net logs
// the layout and computes nothing, returning 0.
TEST_F(Add8Bit, RefusedShapesAndLayout) {
  *nolkllm::getLogLevel() = 4;
  const AddQuant q{0.1f, 0, 0.1f, 0, 0.1f, 0};
  {
    ClassicOpHarness h(add8Model<uint8_t>({1, 8, 4, 4}, {1, 8, 4, 4}, q));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data0", {1, 8, 4, 4}, std::vector<uint8_t>(128, 1)));
    ASSERT_TRUE(h.setInput("data1", {1, 8, 4, 2}, std::vector<uint8_t>(64, 1)));
    const std::vector<uint8_t> before = markOutput<uint8_t>(h);
    nolktest::LogCapture log;
    EXPECT_EQ(h.op("add")->forward(), -2);
    EXPECT_EQ(log.count("File: inference/runtime/cpu/arm/uint8/add_cpu_uint8, Func: forward() --- AddCPUUINT8: the "
                        "shapes of input feature maps are different! Received input shapes: (1, 8, 4, 4) and (1, 8, "
                        "4, 2)"),
              1)
        << log.dump();
    EXPECT_EQ(h.output<uint8_t>("add"), before);
  }
  {
    ClassicModel model = add8Model<int8_t>({1, 8, 2, 2}, {1, 8, 2, 2}, q);
    model.data_format = 0;
    ClassicOpHarness h(std::move(model));
    ASSERT_EQ(h.status(), 0);
    ASSERT_TRUE(h.setInput("data0", {1, 8, 2, 2}, std::vector<int8_t>(32, 1)));
    ASSERT_TRUE(h.setInput("data1", {1, 8, 2, 2}, std::vector<int8_t>(32, 1)));
    const std::vector<int8_t> before = markOutput<int8_t>(h);
    nolktest::LogCapture log;
    EXPECT_EQ(h.op("add")->forward(), 0);
    EXPECT_EQ(log.count("File: inference/runtime/cpu/arm/int8/add_cpu_int8, Func: forward() --- received unsupported "
                        "data format in op Add"),
              1)
        << log.dump();
    EXPECT_EQ(h.output<int8_t>("add"), before);
  }
}

}  // namespace
