// 8-bit Softmax (op 11), int8 and uint8 leaves: every axis on NCHW and NC8HW8 data against the row-wise
// int64 model (padding channels, batches, 1 and 4 threads), the worked rows, and the bit-exact fixed-point
// helpers the model shares no code with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "reference/softmax_quant_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

template <class T>
ClassicModel softmaxModel(const std::vector<int32_t>& shape, int axis, float scale, bool blocked) {
  ClassicLayer op;
  op.name = "softmax";
  op.type = "Softmax";
  op.op_type = 11;
  op.outputs = {shape};
  op.param = [axis](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateSoftmaxParam(fbb, 0, axis).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({shape}, op);
  model.quantised(std::is_signed<T>::value ? 1 : 5, 1.0f / 256, std::is_signed<T>::value ? -128 : 0);
  model.layers[0].quant.scale = {scale};
  model.layers[0].quant.zero_point = {std::is_signed<T>::value ? -3 : 120};
  if (!blocked) model.data_format = 0;
  return model;
}

template <class T>
std::vector<T> runSoftmax(ClassicOpHarness& h, const std::vector<int>& dims, const std::vector<T>& in, bool blocked) {
  EXPECT_TRUE(h.setInput("data", dims, blocked ? nolktest::toBlocked(in, dims, 8) : in));
  EXPECT_TRUE(h.forward());
  const std::vector<T> out = h.output<T>("softmax");
  return blocked ? nolktest::fromBlocked(out, dims, 8) : std::vector<T>(out.begin(), out.begin() + in.size());
}

// The model applied to every row along `axis` of an NCHW tensor.
template <class T>
std::vector<T> modelSoftmax(const std::vector<T>& in, const std::vector<int>& d, int axis, float scale) {
  int64_t stride[4] = {int64_t{d[1]} * d[2] * d[3], int64_t{d[2]} * d[3], d[3], 1};
  std::vector<T> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if ((static_cast<int64_t>(i) / stride[axis]) % d[axis] != 0) continue;  // row starts only
    std::vector<int64_t> row;
    for (int k = 0; k < d[axis]; ++k) row.push_back(in[i + k * stride[axis]]);
    const std::vector<int64_t> q = nolkref::softmaxQuant8(row, scale, std::is_signed<T>::value);
    for (int k = 0; k < d[axis]; ++k) out[i + k * stride[axis]] = static_cast<T>(q[static_cast<size_t>(k)]);
  }
  return out;
}

template <class T>
void expectEveryAxisMatchesTheModel() {
  const std::vector<int> shapes[] = {{1, 5, 3, 4}, {2, 11, 2, 3}, {2, 12, 1, 1}};
  for (const std::vector<int>& d : shapes) {
    for (int axis = 0; axis < 4; ++axis) {
      for (float scale : {0.1f, 0.02f, 1.0f}) {
        for (bool blocked : {false, true}) {
          for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "dims " << d[0] << "x" << d[1] << "x" << d[2] << "x" << d[3] << ", axis "
                                            << axis << ", scale " << scale << (blocked ? ", NC8HW8" : ", NCHW")
                                            << ", threads " << threads);
            ClassicOpHarness h(softmaxModel<T>({d[0], d[1], d[2], d[3]}, axis, scale, blocked), {threads});
            ASSERT_EQ(h.status(), 0);
            std::vector<T> in(static_cast<size_t>(d[0]) * d[1] * d[2] * d[3]);
            for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>((i * 53 + 7) % 97 + (i % 5) * 30);
            EXPECT_EQ(runSoftmax(h, d, in, blocked), modelSoftmax(in, d, axis, scale));
            EXPECT_TRUE(h.guardIntact("softmax"));
          }
        }
      }
    }
  }
}

TEST(Softmax8Bit, Int8EveryAxisMatchesTheModel) { expectEveryAxisMatchesTheModel<int8_t>(); }
TEST(Softmax8Bit, UInt8EveryAxisMatchesTheModel) { expectEveryAxisMatchesTheModel<uint8_t>(); }

// Contiguous rows around the 32-byte steps of the row maximum, the peak in the first step, the second
// half of a step, the step's last byte, a later step and the tail.
template <class T>
void expectLongRowsMatchTheModel() {
  for (int D : {31, 32, 33, 65}) {
    for (int peak : {0, 17, std::min(31, D - 1), std::min(50, D - 2), D - 1}) {
      SCOPED_TRACE(testing::Message() << "D " << D << ", peak at " << peak);
      const std::vector<int> d = {1, 2, 1, D};
      std::vector<T> in(static_cast<size_t>(2 * D));
      const int low = std::is_signed<T>::value ? -90 : 0;
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<T>((i * 37) % 61 + low);
      in[static_cast<size_t>(peak)] = in[static_cast<size_t>(D + peak)] = static_cast<T>(low + 190);
      ClassicOpHarness h(softmaxModel<T>({1, 2, 1, D}, 3, 0.1f, false));
      ASSERT_EQ(h.status(), 0);
      EXPECT_EQ(runSoftmax(h, d, in, false), modelSoftmax(in, d, 3, 0.1f));
    }
  }
}

TEST(Softmax8Bit, LongRowsMatchTheModel) {
  expectLongRowsMatchTheModel<int8_t>();
  expectLongRowsMatchTheModel<uint8_t>();
}

// Rows of equal codes give 256 / D (255 for one element, 0 from 512 on, also past 8192, where the sum of
// exponentials would pass 32 bits); [0, 10, 20, 30] at scale 0.1
// gives [8, 22, 61, 165]; at scale 1.0 a code 255 below the maximum counts for nothing.
TEST(Softmax8Bit, WorkedRows) {
  struct Case {
    int D;
    uint8_t want;
  };
  for (const Case& c : {Case{1, 255}, Case{2, 128}, Case{3, 85}, Case{4, 64}, Case{256, 1}, Case{511, 1},
                        Case{512, 0}, Case{1000, 0}, Case{8193, 0}}) {
    SCOPED_TRACE(testing::Message() << "D " << c.D);
    EXPECT_EQ(nolkref::softmaxQuant8(std::vector<int64_t>(c.D, 9), 0.1f, false)[0], c.want);
    ClassicOpHarness hu(softmaxModel<uint8_t>({1, 1, 1, c.D}, 3, 0.1f, false));
    ClassicOpHarness hi(softmaxModel<int8_t>({1, 1, 1, c.D}, 3, 0.1f, false));
    ASSERT_EQ(hu.status(), 0);
    ASSERT_EQ(hi.status(), 0);
    EXPECT_EQ(runSoftmax(hu, {1, 1, 1, c.D}, std::vector<uint8_t>(c.D, 9), false), std::vector<uint8_t>(c.D, c.want));
    EXPECT_EQ(runSoftmax(hi, {1, 1, 1, c.D}, std::vector<int8_t>(c.D, 9), false),
              std::vector<int8_t>(c.D, static_cast<int8_t>(c.want - 128)));
  }
  ClassicOpHarness hu(softmaxModel<uint8_t>({1, 1, 1, 4}, 3, 0.1f, true));
  ClassicOpHarness hi(softmaxModel<int8_t>({1, 1, 1, 4}, 3, 0.1f, true));
  EXPECT_EQ(runSoftmax(hu, {1, 1, 1, 4}, std::vector<uint8_t>{0, 10, 20, 30}, true),
            std::vector<uint8_t>({8, 22, 61, 165}));
  EXPECT_EQ(runSoftmax(hi, {1, 1, 1, 4}, std::vector<int8_t>{0, 10, 20, 30}, true),
            std::vector<int8_t>({-120, -106, -67, 37}));
  ClassicOpHarness h1(softmaxModel<uint8_t>({1, 1, 1, 2}, 3, 1.0f, false));
  EXPECT_EQ(runSoftmax(h1, {1, 1, 1, 2}, std::vector<uint8_t>{0, 255}, false), std::vector<uint8_t>({0, 255}));
}

// An input scale below 2^-27 would need a right shift the fixed-point steps do not take: refused at
// creation. An axis outside 0..3 fails the forward with -1 and leaves the output untouched.
TEST(Softmax8Bit, RefusedScaleAndAxis) {
  ClassicOpHarness tiny(softmaxModel<uint8_t>({1, 1, 1, 4}, 3, 1e-9f, false));
  EXPECT_EQ(tiny.status(), 301);
  ClassicOpHarness h(softmaxModel<int8_t>({1, 2, 2, 2}, 4, 0.1f, true));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 2, 2, 2}, nolktest::toBlocked(std::vector<int8_t>(8, 1), {1, 2, 2, 2}, 8)));
  const size_t n = h.output<int8_t>("softmax").size();
  auto* out = static_cast<int8_t*>(h.feature("softmax")->memBlock()->data_);
  std::fill(out, out + n, int8_t{0x5A});
  EXPECT_EQ(h.op("softmax")->forward(), -1);
  EXPECT_EQ(h.output<int8_t>("softmax"), std::vector<int8_t>(n, 0x5A));
}

// The model's own helpers on their exact values, so the model is checked independently of the engine.
TEST(Softmax8Bit, ModelHelpersAreExact) {
  EXPECT_EQ(nolkref::expNegativeQ5(0), 2147483647);
  EXPECT_EQ(nolkref::expNegativeQ5(-(int64_t{1} << 26)), static_cast<int64_t>(std::exp(-1.0) * 2147483648.0) + 224);
  EXPECT_EQ(nolkref::expNegativeQ5(-16 * (int64_t{1} << 26)), 242);
  EXPECT_EQ(nolkref::expNegativeQ5(INT32_MIN), 0);
  EXPECT_EQ(nolkref::oneOverOnePlusX(0), 2147483647);
  EXPECT_EQ(nolkref::oneOverOnePlusX(int64_t{1} << 30), (int64_t{1} << 32) / 3 - 3);
  EXPECT_EQ(nolkref::oneOverOnePlusX(2147483647), (1 << 30) - 4);
}

}  // namespace
