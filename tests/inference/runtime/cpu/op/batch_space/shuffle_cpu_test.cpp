// ChannelShuffle (op 99) and PixelShuffle (op 101) in fp32 through real lite models against natural
// NCHW references: the listed examples, channel counts with padding lanes (which stay unwritten), batch
// changes, 1 and 4 threads, the NCHW road of PixelShuffle, and the refused cases with their messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/batch_space_reference.h"
#include "tests/inference/runtime/cpu/op/rearrange/rearrange_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

// These are the lite op codes the models are built with; shuffleModel narrows them to the uint8_t
// op_type field.
enum Op { kChannelShuffle = 99, kPixelShuffle = 101 };

// `param` is the group count or the upscale factor; a negative group count leaves the field out.
ClassicModel shuffleModel(Op op_type, int param, const std::vector<int>& dims, const std::vector<int>& out_dims) {
  ClassicLayer op;
  op.name = "op";
  op.op_type = static_cast<uint8_t>(op_type);
  op.outputs = {{out_dims.begin(), out_dims.end()}};
  // The lambda captures the op and parameter by value, so it can build the parameter table long
  // after shuffleModel has returned.
  op.param = [op_type, param](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    if (op_type == kPixelShuffle) {
      // The upscale factor is narrowed to uint8_t; the tests pass only 0, 2 and 3.
      return nolkllm::lite::CreatePixelShuffleParam(fbb, static_cast<uint8_t>(param)).Union();
    }
    nolkllm::lite::ChannelShuffleParamBuilder b(fbb);
    // Skipping add_groups leaves the table without a groups field; the "no groups field" refusal
    // relies on this and expects the groups = 2 message.
    if (param >= 0) b.add_groups(param);
    return b.Finish().Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{dims.begin(), dims.end()}}, op);
  model.capacity_scale = 2;
  return model;
}

// Chooses the natural NCHW reference for the op, with the same parameter read as a group count or
// an upscale factor.
std::vector<float> reference(Op op, int param, const std::vector<float>& in, const std::vector<int>& dims) {
  return op == kChannelShuffle ? nolkref::channelShuffle(in, dims, param) : nolkref::pixelShuffle(in, dims, param);
}

class ShuffleCPU : public ::testing::Test {
 protected:
  // SetUp saves the global log level and TearDown puts it back, because RefusedCases raises it to
  // 4 and the level would otherwise leak into later tests.
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

TEST_F(ShuffleCPU, MatchTheReference) {
  struct Case {
    const char* name;
    Op op;
    int param;
    // Both shapes are for batch 1; the loop below replaces dim 0 with each batch it runs.
    std::vector<int> dims, out_dims;  // batch 1
  };
  const Case cases[] = {
      {"channel shuffle C 8", kChannelShuffle, 2, {1, 8, 2, 3}, {1, 8, 2, 3}},
      {"channel shuffle C 6", kChannelShuffle, 2, {1, 6, 3, 1}, {1, 6, 3, 1}},
      {"pixel shuffle r 2, C' 3", kPixelShuffle, 2, {1, 12, 2, 3}, {1, 3, 4, 6}},
      {"pixel shuffle r 3, C' 2", kPixelShuffle, 3, {1, 18, 2, 1}, {1, 2, 6, 3}},
      {"pixel shuffle r 2, C' 1", kPixelShuffle, 2, {1, 4, 3, 2}, {1, 1, 6, 4}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      ClassicOpHarness h(shuffleModel(c.op, c.param, c.dims, c.out_dims), {threads});
      ASSERT_EQ(h.status(), 0);
      // One harness, built for batch 1, runs batches 1, 2 and 1 in turn, so the op is resized up
      // and back down between forwards.
      for (int n : {1, 2, 1}) {
        const std::vector<int> dims = {n, c.dims[1], c.dims[2], c.dims[3]};
        const std::vector<int> out_dims = {n, c.out_dims[1], c.out_dims[2], c.out_dims[3]};
        const std::vector<float> in =
            nolktest::distinctValues<float>(static_cast<size_t>(n) * dims[1] * dims[2] * dims[3], n);
        // inputBlock turns the natural-order values into the layout the model expects; the NCHW
        // test passes its values straight through instead.
        ASSERT_TRUE(h.setInput("data", dims, nolktest::inputBlock(in, dims)));
        ASSERT_TRUE(h.forward());
        nolktest::expectOutput(h, "op", out_dims, reference(c.op, c.param, in, dims));
      }
    }
  }
}

TEST_F(ShuffleCPU, WorkedExamples) {
  std::vector<float> channels(8);
  for (int c = 0; c < 8; ++c) channels[c] = static_cast<float>(c);
  // Two groups of four channels interleave, and output channel c takes input channel (c % 2) * 4 +
  // c / 2. For example, c = 1 reads channel 4 and c = 2 reads channel 1, which gives 0, 4, 1, 5,
  // 2, 6, 3, 7.
  EXPECT_EQ(nolkref::channelShuffle(channels, {1, 8, 1, 1}, 2), std::vector<float>({0, 4, 1, 5, 2, 6, 3, 7}));
  ClassicOpHarness h(shuffleModel(kChannelShuffle, 2, {1, 8, 1, 1}, {1, 8, 1, 1}));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 8, 1, 1}, nolktest::inputBlock(channels, {1, 8, 1, 1})));
  ASSERT_TRUE(h.forward());
  nolktest::expectOutput<float>(h, "op", {1, 8, 1, 1}, {0, 4, 1, 5, 2, 6, 3, 7});

  // r = 2 on four channels of one pixel: channels 0, 1 in the first row, 2, 3 in the second.
  ClassicOpHarness p(shuffleModel(kPixelShuffle, 2, {1, 4, 1, 1}, {1, 1, 2, 2}));
  ASSERT_EQ(p.status(), 0);
  ASSERT_TRUE(p.setInput("data", {1, 4, 1, 1}, nolktest::inputBlock<float>({10, 11, 12, 13}, {1, 4, 1, 1})));
  ASSERT_TRUE(p.forward());
  // With one output channel and r = 2, channel 2 * row + col lands at (row, col), so the natural
  // output reads 10, 11, 12, 13.
  nolktest::expectOutput<float>(p, "op", {1, 1, 2, 2}, {10, 11, 12, 13});
}

// The NCHW road of PixelShuffle moves dense elements.
TEST_F(ShuffleCPU, PixelShuffleInNCHW) {
  for (int threads : {1, 4}) {
    // With r = 3, the 18 channels become 18 / 9 = 2, the height becomes 2 * 3 = 6 and the width
    // becomes 3 * 3 = 9.
    ClassicModel model = shuffleModel(kPixelShuffle, 3, {1, 18, 2, 3}, {1, 2, 6, 9});
    // Lite code 0 selects NCHW, so the input goes in without inputBlock and the output is compared
    // directly with the reference.
    model.data_format = 0;
    ClassicOpHarness h(std::move(model), {threads});
    ASSERT_EQ(h.status(), 0);
    // 18 * 6 = 108 values, which is C * H * W for the single image.
    const std::vector<float> in = nolktest::distinctValues<float>(18 * 6);
    ASSERT_TRUE(h.setInput("data", {1, 18, 2, 3}, in));
    ASSERT_TRUE(h.forward());
    EXPECT_EQ(h.output<float>("op"), nolkref::pixelShuffle(in, {1, 18, 2, 3}, 3));
    EXPECT_TRUE(h.guardIntact("op"));
  }
}

// Cases a shuffle cannot compute fail with their message and leave the output untouched.
TEST_F(ShuffleCPU, RefusedCases) {
  *nolkllm::getLogLevel() = 4;
  struct Refusal {
    const char* name;
    Op op;
    int param;
    std::vector<int> dims, out_dims;
    uint8_t data_format;  // lite code
    bool built;           // the net builds and the forward fails
    const char* message;
  };
  const Refusal cases[] = {
      {"groups 3", kChannelShuffle, 3, {1, 6, 2, 2}, {1, 6, 2, 2}, 2, true,
       "File: inference/runtime/cpu/arm/fp32/channelshuffle_cpu_fp32, Func: forward() --- ChannelShuffleCPUFP32: only "
       "support groups = 2!"},
      {"no groups field: 0", kChannelShuffle, -1, {1, 6, 2, 2}, {1, 6, 2, 2}, 2, true,
       "ChannelShuffleCPUFP32: only support groups = 2!"},
      {"odd channels", kChannelShuffle, 2, {1, 5, 2, 2}, {1, 5, 2, 2}, 2, true,
       "ChannelShuffleCPUFP32: 5 channels do not split into 2 groups."},
      {"NCHW channel shuffle", kChannelShuffle, 2, {1, 6, 2, 2}, {1, 6, 2, 2}, 0, true,
       "ChannelShuffleCPUFP32: only support NC4HW4 format!"},
      {"pixel shuffle r 0", kPixelShuffle, 0, {1, 4, 2, 2}, {1, 1, 4, 4}, 2, false,
       "PixelShuffleCPU: invalid parameters, upscale factor 0."},
      {"channels not a multiple of r²", kPixelShuffle, 2, {1, 6, 2, 2}, {1, 1, 4, 4}, 2, false,
       "PixelShuffleCPU resize: input [1, 6, 2, 2] does not fit upscale factor 2."},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicModel model = shuffleModel(c.op, c.param, c.dims, c.out_dims);
    model.data_format = c.data_format;
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    // These refusals happen while the net is built, so status 301 and exactly one logged message
    // are checked, and no forward is run.
    if (!c.built) {
      EXPECT_EQ(h.status(), 301);
      EXPECT_EQ(log.count(c.message), 1) << log.dump();
      continue;
    }
    ASSERT_EQ(h.status(), 0);
    // The input holds as many values as the layout stores: blocks of 4 channels for lite code 2,
    // plain elements for NCHW. Every value is 1.
    const std::vector<float> in(static_cast<size_t>(nolktest::blockedCount(c.dims, c.data_format == 2 ? 4 : 1)), 1.0f);
    ASSERT_TRUE(h.setInput("data", c.dims, in));
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
    // Every output element must still hold the harness sentinel, which shows that the failed
    // forward wrote nothing.
    for (float v : h.output<float>("op")) ASSERT_EQ(v, nolktest::sentinelValue<float>()) << "the output was written";
  }
}

}  // namespace
