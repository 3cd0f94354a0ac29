// fp32 Concat (op 12) through the classic operator harness: every channel path (whole blocks, single
// channels in shared lanes, channel by channel) against the natural concatenation, with batch changes,
// one and four threads and an activation; rows (axis 1), including inputs of other channel counts; and
// the axes, layouts, shapes and data types that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/activation_reference.h"
#include "reference/rearrange_reference.h"
#include "rearrange_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

constexpr int kConcat = 12;

ClassicModel concatModel(int axis, int activation, const std::vector<std::vector<int32_t>>& inputs,
                         const std::vector<int32_t>& output) {
  ClassicLayer op;
  op.name = "concat";
  op.type = "Concat";
  op.op_type = kConcat;
  op.outputs = {output};
  op.param = [axis, activation](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateConcatParam(fbb, axis, static_cast<uint8_t>(activation)).Union();
  };
  ClassicModel model = nolktest::oneLayerModel(inputs, op);
  model.capacity_scale = 2;  // room for batch 2
  return model;
}

class ConcatCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

// Channel lists for every path: whole blocks; single channels that fill shared blocks from lane 0 (also
// an unfinished block and one followed by whole blocks); and lists where a single channel would land in
// the wrong lane or the counts are not multiples of 4, which go channel by channel.
TEST_F(ConcatCPU, ChannelsMatchTheConcatenation) {
  const int H = 2, W = 3;
  const std::vector<std::vector<int>> lists = {{8, 16}, {1, 1, 1, 1}, {1, 1, 1}, {1, 1, 1, 1, 4, 1},
                                               {3, 5},  {4, 1},       {2, 1, 1}, {1, 4},
                                               {5, 7, 2}};
  for (const std::vector<int>& channels : lists) {
    for (int activation : {0, 1}) {
      for (int threads : {1, 4}) {
        std::string name = "channels";
        for (int c : channels) name += " " + std::to_string(c);
        SCOPED_TRACE(testing::Message() << name << ", activation " << activation << ", threads " << threads);
        std::vector<std::vector<int32_t>> shapes;
        for (int c : channels) shapes.push_back({1, c, H, W});
        const int total = std::accumulate(channels.begin(), channels.end(), 0);
        ClassicOpHarness h(concatModel(3, activation, shapes, {1, total, H, W}), {threads});
        ASSERT_EQ(h.status(), 0);
        for (int n : {1, 2, 1}) {
          std::vector<std::vector<float>> ins;
          for (size_t j = 0; j < channels.size(); ++j) {
            const std::vector<int> dims = {n, channels[j], H, W};
            ins.push_back(nolktest::distinctValues<float>(static_cast<size_t>(n) * channels[j] * H * W,
                                                          static_cast<int>(j) * 100 + n));
            ASSERT_TRUE(h.setInput("data" + std::to_string(j), dims, nolktest::inputBlock(ins.back(), dims)));
          }
          ASSERT_TRUE(h.forward());
          std::vector<float> want = nolkref::concatChannels(ins, channels, n, H * W);
          for (float& v : want) v = static_cast<float>(nolkref::activationReference(activation, v));
          // Padding lanes of shared blocks may hold an input's padding: only the data lanes count.
          nolktest::expectOutput(h, "concat", {n, total, H, W}, want, false);
        }
      }
    }
  }
}

// Rows: each channel block of the output holds the first input's rows, then the second's. With another
// channel count the second input is still cut into the first input's number of blocks.
TEST_F(ConcatCPU, Rows) {
  *nolkllm::getLogLevel() = 4;
  for (int threads : {1, 4}) {
    ClassicOpHarness h(concatModel(1, 0, {{1, 6, 2, 3}, {1, 6, 1, 3}}, {1, 6, 3, 3}), {threads});
    ASSERT_EQ(h.status(), 0);
    const std::vector<float> a = nolktest::distinctValues<float>(36), b = nolktest::distinctValues<float>(18, 50);
    ASSERT_TRUE(h.setInput("data0", {1, 6, 2, 3}, nolktest::inputBlock(a, {1, 6, 2, 3})));
    ASSERT_TRUE(h.setInput("data1", {1, 6, 1, 3}, nolktest::inputBlock(b, {1, 6, 1, 3})));
    ASSERT_TRUE(h.forward());
    nolktest::expectOutput(h, "concat", {1, 6, 3, 3}, nolkref::concatRows<float>({a, b}, {2, 1}, 1, 6, 3), false);
  }
  // 8 and 4 channels: block b of the output is block b of the first input, then half of the second's
  // single block.
  ClassicOpHarness h(concatModel(1, 0, {{1, 8, 2, 2}, {1, 4, 2, 2}}, {1, 8, 3, 2}));
  ASSERT_EQ(h.status(), 0);
  const std::vector<float> a = nolktest::inputBlock(nolktest::distinctValues<float>(32), {1, 8, 2, 2});
  const std::vector<float> b = nolktest::inputBlock(nolktest::distinctValues<float>(16, 40), {1, 4, 2, 2});
  ASSERT_TRUE(h.setInput("data0", {1, 8, 2, 2}, a));
  ASSERT_TRUE(h.setInput("data1", {1, 4, 2, 2}, b));
  nolktest::LogCapture log;
  ASSERT_TRUE(h.forward());
  EXPECT_EQ(log.count("File: cmake/../inference/runtime/cpu/arm/fp32/concat_cpu_fp32, Func: forward() --- the "
                      "channel(4) of the 1 th node is different from that in the first node."),
            1)
      << log.dump();
  std::vector<float> want;
  for (int block = 0; block < 2; ++block) {
    want.insert(want.end(), a.begin() + block * 16, a.begin() + block * 16 + 16);
    want.insert(want.end(), b.begin() + block * 8, b.begin() + block * 8 + 8);
  }
  EXPECT_EQ(h.output<float>("concat"), want);
}

// An unsupported axis is logged at creation under its own tag, leaves the declared shape alone, and its
// forward fails without writing; so do rows that outgrow the declared output, another layout and channel
// inputs of other heights.
TEST_F(ConcatCPU, ForwardsThatFail) {
  *nolkllm::getLogLevel() = 4;
  const std::string file = "File: cmake/../inference/runtime/cpu/arm/fp32/concat_cpu_fp32, Func: forward() --- ";
  {
    nolktest::LogCapture log;
    ClassicOpHarness h(concatModel(2, 0, {{1, 4, 2, 2}, {1, 4, 2, 2}}, {1, 4, 2, 4}));
    ASSERT_EQ(h.status(), 0);
    const std::vector<nolktest::LogLine> lines = log.lines();
    const auto tagged = std::count_if(lines.begin(), lines.end(), [](const nolktest::LogLine& l) {
      return l.tag == "_Q_NOLK-ConcatNeon" &&
             l.text == "File: inference/runtime/cpu/op/concat_cpu, Func: ConcatCPU() --- concat neon only support "
                       "channel dim 3 and 1, now 2";
    });
    EXPECT_EQ(tagged, 1) << log.dump();
    EXPECT_EQ(h.feature("concat")->dims_, std::vector<int>({1, 4, 2, 4}));
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count(file + "Concat axis : 2 not supported yet."), 1) << log.dump();
    for (float v : h.output<float>("concat")) EXPECT_EQ(v, nolktest::sentinelValue<float>());
  }
  struct Case {
    const char* name;
    ClassicModel model;
    std::vector<int> batch;  // set on every input when given
    const char* message;
  };
  ClassicModel nchw = concatModel(3, 0, {{1, 4, 1, 2}, {1, 4, 1, 2}}, {1, 8, 1, 2});
  nchw.data_format = 0;
  Case cases[] = {
      {"rows of batch 2", concatModel(1, 0, {{1, 4, 1, 2}, {1, 4, 1, 2}}, {1, 4, 2, 2}), {2, 4, 1, 2},
       "ConcatCPU: the inputs give 32 elements, the output [concat] holds 16."},
      {"NCHW", nchw, {}, "ConcatCPUFP32: data format 0 is not supported, only NC4HW4 (1)."},
      {"other heights", concatModel(3, 0, {{1, 4, 2, 2}, {1, 4, 3, 2}}, {1, 8, 2, 2}), {},
       "ConcatCPU: input 1 [1, 4, 3, 2] does not fit the output [1, 8, 2, 2]."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicOpHarness h(std::move(c.model));
    ASSERT_EQ(h.status(), 0);
    for (const char* input : {"data0", "data1"}) {
      if (!c.batch.empty()) {
        ASSERT_TRUE(h.setInput(input, c.batch, std::vector<float>(32)));
      }
    }
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

// An activation the kernel does not compute would leave the joined output without it: the layer is
// refused.
TEST_F(ConcatCPU, UncomputedActivationsAreRefused) {
  *nolkllm::getLogLevel() = 4;
  for (int code : {3, 9, 12}) {
    nolktest::LogCapture log;
    ClassicOpHarness h(concatModel(3, code, {{1, 4, 1, 2}, {1, 4, 1, 2}}, {1, 8, 1, 2}));
    EXPECT_EQ(h.status(), 301) << code;
    EXPECT_EQ(log.count(nolkref::uncomputedActivationMessage(code)), 1) << log.dump();
  }
}

}  // namespace
