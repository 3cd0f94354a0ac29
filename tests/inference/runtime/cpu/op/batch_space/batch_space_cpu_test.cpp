// SpaceToBatchND (op 28) and BatchToSpaceND (op 27) in fp32 through real lite models: a space-to-batch
// layer feeding a batch-to-space layer with crops equal to the padding restores the input, with the bias
// and activation of the second layer on the way back; both outputs match natural NCHW references over
// square and non-square blocks, channel counts with padding lanes, batch changes and 1 and 4 threads.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/activation_reference.h"
#include "reference/batch_space_reference.h"
#include "tests/inference/runtime/cpu/op/rearrange/rearrange_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

// One round-trip model: a space-to-batch layer, then a batch-to-space layer with the same block
// and with crops equal to the pads, optionally adding a bias and an activation.
struct RoundTrip {
  const char* name;
  std::vector<int> dims;      // batch 1
  int bh, bw;                 // block height (block_shape entry 1) and width (entry 0)
  std::array<int, 4> pads;    // top, right, bottom, left; also the crops
  bool bias;
  int activation;
};

// Narrows the four pads to the byte vector the lite parameters store.
std::vector<uint8_t> u8(const std::array<int, 4>& v) { return {v.begin(), v.end()}; }

// Bias of C channels as whole blocks, padding lanes zero.
std::vector<float> blockBias(int C) {
  // Sized to C rounded up to a multiple of 4: C = 5 gives 8 entries, with channels 0..4 set to
  // -1.5, -0.75, 0, 0.75, 1.5 and the last three set to 0.
  std::vector<float> b(static_cast<size_t>((C + 3) / 4 * 4), 0.0f);
  for (int c = 0; c < C; ++c) b[c] = 0.75f * static_cast<float>(c) - 1.5f;
  return b;
}

ClassicModel roundTripModel(const RoundTrip& t, int activation_byte) {
  std::vector<int> s2b_dims;
  // The reference runs on a zero batch-1 tensor only to compute the space-to-batch output dims
  // declared for the first layer.
  nolkref::spaceToBatch(std::vector<float>(t.dims[1] * t.dims[2] * t.dims[3]), t.dims, t.bh, t.bw, t.pads, s2b_dims);
  const std::vector<uint8_t> pads = u8(t.pads);
  // Stored width first, then height, matching the block_shape entries noted on the struct.
  const std::vector<uint8_t> block = {static_cast<uint8_t>(t.bw), static_cast<uint8_t>(t.bh)};
  ClassicLayer s2b;
  s2b.name = "s2b";
  s2b.op_type = 28;
  s2b.outputs = {{s2b_dims.begin(), s2b_dims.end()}};
  s2b.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateSpaceToBatchNDParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(block)).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{t.dims.begin(), t.dims.end()}}, s2b);
  ClassicLayer b2s;
  b2s.name = "b2s";
  b2s.op_type = 27;
  // The second layer reads the first layer's output, so one forward call runs both.
  b2s.bottoms = {"s2b"};
  b2s.outputs = {{t.dims.begin(), t.dims.end()}};
  const bool bias = t.bias;
  const uint8_t act = static_cast<uint8_t>(activation_byte);
  b2s.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateBatchToSpaceNDParam(fbb, fbb.CreateVector(pads), fbb.CreateVector(block), act, bias)
        .Union();
  };
  nolktest::ClassicWeight b;
  b.dims = {t.dims[1]};
  b.bytes = nolktest::bytesOf(blockBias(t.dims[1]));
  model.weights.push_back(b);
  b2s.weights = {0};  // present either way: without use_bias it is ignored
  model.layers.push_back(b2s);
  // Both layers are model outputs, so the intermediate space-to-batch result can be checked as
  // well.
  model.outputs = {"s2b", "b2s"};
  // Leaves room for the batch-2 pass in the test loop.
  model.capacity_scale = 2;
  return model;
}

class BatchSpaceCPU : public ::testing::Test {
 protected:
  // Several tests raise the log level to 4; saving it here and restoring it in TearDown keeps that
  // change out of other tests.
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

TEST_F(BatchSpaceCPU, RoundTripMatchesTheReference) {
  const RoundTrip cases[] = {
      {"2x2 pads 1, bias and ReLU", {1, 5, 6, 6}, 2, 2, {1, 1, 1, 1}, true, 1},
      {"2x2 no pads, no bias", {1, 4, 4, 4}, 2, 2, {0, 0, 0, 0}, false, 0},
      {"height 3 width 2, asymmetric pads, bias", {1, 3, 5, 3}, 3, 2, {1, 0, 0, 1}, true, 0},
      {"activation byte 13 is none, bias flag off", {1, 2, 2, 4}, 1, 2, {0, 0, 0, 0}, false, 13},
  };
  for (const RoundTrip& t : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << t.name << ", threads " << threads);
      ClassicOpHarness h(roundTripModel(t, t.activation), {threads});
      ASSERT_EQ(h.status(), 0);
      for (int n : {1, 2, 1}) {
        const std::vector<int> dims = {n, t.dims[1], t.dims[2], t.dims[3]};
        const std::vector<float> in =
            nolktest::distinctValues<float>(static_cast<size_t>(n) * dims[1] * dims[2] * dims[3], n);
        ASSERT_TRUE(h.setInput("data", dims, nolktest::inputBlock(in, dims)));
        ASSERT_TRUE(h.forward());
        std::vector<int> s2b_dims, b2s_dims;
        // The reference space-to-batch result is both the expected s2b output and the input of the
        // reference batch-to-space.
        const std::vector<float> spread = nolkref::spaceToBatch(in, dims, t.bh, t.bw, t.pads, s2b_dims);
        nolktest::expectOutput(h, "s2b", s2b_dims, spread, false);
        std::vector<float> back = nolkref::batchToSpace(spread, s2b_dims, t.bh, t.bw, t.pads,
                                                        t.bias ? blockBias(dims[1]) : std::vector<float>(), b2s_dims);
        ASSERT_EQ(b2s_dims, dims);
        for (size_t i = 0; i < back.size(); ++i) {
          // The element's channel is i / (H * W) % C; for dims {1, 5, 6, 6}, element 40 is in
          // channel 1, so it is restored as input plus -0.75.
          const float restored = t.bias ? in[i] + blockBias(dims[1])[i / (dims[2] * dims[3]) % dims[1]] : in[i];
          ASSERT_EQ(back[i], restored) << "reference round trip, element " << i;
          // ReLU is applied only after the round trip has been checked, and only for activation 1;
          // codes 0 and 13 leave the values unchanged.
          if (t.activation == 1) back[i] = back[i] > 0.0f ? back[i] : 0.0f;
        }
        nolktest::expectOutput(h, "b2s", dims, back, false);
      }
    }
  }
}

// The worked example: entry 1 of a 2 x 2 split of a 4 x 4 image holds pixels (0, 1), (0, 3), (2, 1), (2, 3);
// with a top pad of 1 on 3 rows, entry 0 starts with a zero row.
TEST_F(BatchSpaceCPU, WorkedExamples) {
  std::vector<float> image(16);
  for (int i = 0; i < 16; ++i) image[i] = static_cast<float>(i);
  std::vector<int> dims;
  const std::vector<float> split = nolkref::spaceToBatch(image, {1, 1, 4, 4}, 2, 2, {0, 0, 0, 0}, dims);
  // Values equal row * 4 + col, so pixels (0, 1), (0, 3), (2, 1), (2, 3) are 1, 3, 9, 11.
  EXPECT_EQ(std::vector<float>(split.begin() + 4, split.begin() + 8), std::vector<float>({1, 3, 9, 11}));
  ClassicOpHarness h(roundTripModel({"", {1, 1, 4, 4}, 2, 2, {0, 0, 0, 0}, false, 0}, 0));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 1, 4, 4}, nolktest::inputBlock(image, {1, 1, 4, 4})));
  ASSERT_TRUE(h.forward());
  // A 2 x 2 block multiplies the batch by 4 and halves the height and width.
  nolktest::expectOutput(h, "s2b", {4, 1, 2, 2}, split, false);

  // Three rows plus a top pad of 1 give 4 padded rows, so the output is again {4, 1, 2, 2}.
  ClassicOpHarness padded(roundTripModel({"", {1, 1, 3, 4}, 2, 2, {1, 0, 0, 0}, false, 0}, 0));
  ASSERT_EQ(padded.status(), 0);
  const std::vector<float> three(image.begin(), image.begin() + 12);
  ASSERT_TRUE(padded.setInput("data", {1, 1, 3, 4}, nolktest::inputBlock(three, {1, 1, 3, 4})));
  ASSERT_TRUE(padded.forward());
  // Entry 0 takes padded rows 0 and 2 at columns 0 and 2: row 0 is the pad, and padded row 2 is
  // input row 1 (values 4 to 7), which gives 0, 0, 4, 6.
  const std::vector<float> got = nolktest::fromBlocked(padded.output<float>("s2b"), {4, 1, 2, 2}, 4);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), std::vector<float>({0, 0, 4, 6}));
}

TEST_F(BatchSpaceCPU, RefusedParametersAndShapes) {
  *nolkllm::getLogLevel() = 4;
  struct Refusal {
    const char* name;
    RoundTrip t;
    std::vector<uint8_t> block;  // block_shape as stored; empty keeps the case's
    const char* message;
  };
  const Refusal cases[] = {
      {"block entry 0", {"", {1, 4, 4, 4}, 2, 2, {0, 0, 0, 0}, false, 0}, {0, 2},
       "SpaceToBatchNDCPU: invalid parameters"},
      {"one block entry", {"", {1, 4, 4, 4}, 2, 2, {0, 0, 0, 0}, false, 0}, {2},
       "SpaceToBatchNDCPU: invalid parameters"},
      {"one row for blocks of 2 rows", {"", {1, 4, 1, 4}, 2, 2, {0, 0, 0, 0}, false, 0}, {},
       "SpaceToBatchNDCPU: input [1, 4, 1, 4] gives no output"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ClassicModel model = roundTripModel(c.t, 0);
    // The layer at index 1 is s2b, since b2s was pushed last at index 2; the replacement table
    // gives no pads vector and only the stored block.
    if (!c.block.empty()) {
      const std::vector<uint8_t> block = c.block;
      model.layers[1].param = [block](flatbuffers::FlatBufferBuilder& fbb) {
        return nolkllm::lite::CreateSpaceToBatchNDParam(fbb, 0, fbb.CreateVector(block)).Union();
      };
    }
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    // At least one occurrence is required, since the message may be logged more than once.
    EXPECT_GE(log.count(c.message), 1) << log.dump();
  }
  {
    // A bias flag without a bias tensor.
    ClassicModel model = roundTripModel({"", {1, 4, 4, 4}, 2, 2, {0, 0, 0, 0}, true, 0}, 0);
    // Keeps use_bias set on the b2s layer while removing its reference to the bias weight.
    model.layers[2].weights.clear();
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count("BatchToSpaceNDCPU: use_bias is set but the layer has no bias tensor."), 1) << log.dump();
  }
  for (int code : {3, 9}) {
    // An activation the kernel does not compute would leave the output without it.
    nolktest::LogCapture log;
    // The refused code is written both into the case's activation field and as the stored
    // activation byte.
    ClassicOpHarness h(roundTripModel({"", {1, 4, 4, 4}, 2, 2, {0, 0, 0, 0}, true, code}, code));
    EXPECT_EQ(h.status(), 301) << code;
    EXPECT_EQ(log.count(nolkref::uncomputedActivationMessage(code)), 1) << log.dump();
  }
}

}  // namespace
