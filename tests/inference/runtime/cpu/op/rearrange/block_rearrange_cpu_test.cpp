// DepthToSpace (op 113), SpaceToDepth (op 22) and YoloFocus (op 116) through the classic operator
// harness in fp32, int8 and uint8, against natural NCHW models: the listed examples, channel counts that
// leave padding lanes, batch changes, one and four threads; then the odd shapes and refused parameters.
#include <gtest/gtest.h>

#include <vector>

#include "base/log/nolk_log.h"
#include "reference/rearrange_reference.h"
#include "rearrange_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

enum Op { kDepthToSpace = 113, kSpaceToDepth = 22, kYoloFocus = 116 };

ClassicModel rearrangeModel(Op op_type, int block, const std::vector<int>& dims, const std::vector<int>& out_dims) {
  ClassicLayer op;
  op.name = "op";
  op.type = "Rearrange";
  op.op_type = static_cast<uint8_t>(op_type);
  op.outputs = {{out_dims.begin(), out_dims.end()}};
  op.param = [op_type, block](flatbuffers::FlatBufferBuilder& fbb) -> flatbuffers::Offset<void> {
    if (op_type == kDepthToSpace) return nolkllm::lite::CreateDepthToSpaceParam(fbb, block).Union();
    if (op_type == kSpaceToDepth) return nolkllm::lite::CreateSpaceToDepthParam(fbb, block).Union();
    return nolkllm::lite::CreateYoloFocusParam(fbb).Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{dims.begin(), dims.end()}}, op);
  model.capacity_scale = 2;  // room for batch 2
  return model;
}

template <class T>
std::vector<T> reference(Op op, int block, const std::vector<T>& in, const std::vector<int>& dims) {
  if (op == kDepthToSpace) return nolkref::depthToSpace(in, dims, block);
  if (op == kSpaceToDepth) return nolkref::spaceToDepth(in, dims, block);
  return nolkref::yoloFocus(in, dims);
}

class BlockRearrangeCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

struct BlockCase {
  const char* name;
  Op op;
  int block;
  std::vector<int> dims, out_dims;  // batch 1
};

template <class T>
void runCase(const BlockCase& c) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << nolktest::typeName<T>() << ", threads " << threads);
    ClassicOpHarness h(nolktest::inNetType<T>(rearrangeModel(c.op, c.block, c.dims, c.out_dims)), {threads});
    ASSERT_EQ(h.status(), 0);
    for (int n : {1, 2, 1}) {
      const std::vector<int> dims = {n, c.dims[1], c.dims[2], c.dims[3]};
      const std::vector<int> out_dims = {n, c.out_dims[1], c.out_dims[2], c.out_dims[3]};
      const std::vector<T> in = nolktest::distinctValues<T>(static_cast<size_t>(n) * dims[1] * dims[2] * dims[3], n);
      ASSERT_TRUE(h.setInput("data", dims, nolktest::inputBlock(in, dims)));
      ASSERT_TRUE(h.forward());
      nolktest::expectOutput(h, "op", out_dims, reference(c.op, c.block, in, dims));
    }
  }
}

TEST_F(BlockRearrangeCPU, MatchTheReferenceInEveryType) {
  const BlockCase cases[] = {
      {"d2s b2 [1,8,1,1]", kDepthToSpace, 2, {1, 8, 1, 1}, {1, 2, 2, 2}},
      {"d2s b2 C' 3", kDepthToSpace, 2, {1, 12, 2, 3}, {1, 3, 4, 6}},
      {"d2s b3 C' 5", kDepthToSpace, 3, {1, 45, 1, 2}, {1, 5, 3, 6}},
      {"s2d b2 [1,3,4,6]", kSpaceToDepth, 2, {1, 3, 4, 6}, {1, 12, 2, 3}},
      {"s2d b2 back to [1,8,1,1]", kSpaceToDepth, 2, {1, 2, 2, 2}, {1, 8, 1, 1}},
      {"s2d b3 C 5", kSpaceToDepth, 3, {1, 5, 3, 6}, {1, 45, 1, 2}},
      {"focus [1,3,4,6]", kYoloFocus, 0, {1, 3, 4, 6}, {1, 12, 2, 3}},
      {"focus odd [1,3,5,7]", kYoloFocus, 0, {1, 3, 5, 7}, {1, 12, 2, 3}},
      {"focus C 9", kYoloFocus, 0, {1, 9, 2, 2}, {1, 36, 1, 1}},
  };
  for (const BlockCase& c : cases) {
    runCase<float>(c);
    runCase<int8_t>(c);
    runCase<uint8_t>(c);
  }
}

// The worked examples in natural order: DepthToSpace spreads channel pairs over the 2 x 2 pixels and
// SpaceToDepth gathers them back; YoloFocus on a b / c d gives a, c, b, d.
TEST_F(BlockRearrangeCPU, WorkedExamples) {
  EXPECT_EQ(nolkref::depthToSpace<int>({0, 1, 2, 3, 4, 5, 6, 7}, {1, 8, 1, 1}, 2),
            std::vector<int>({0, 2, 4, 6, 1, 3, 5, 7}));  // channel 0 of pixels (0,0) (0,1) (1,0) (1,1), then 1
  EXPECT_EQ(nolkref::spaceToDepth<int>({0, 2, 4, 6, 1, 3, 5, 7}, {1, 2, 2, 2}, 2),
            std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(nolkref::yoloFocus<int>({10, 11, 12, 13}, {1, 1, 2, 2}), std::vector<int>({10, 12, 11, 13}));
  ClassicOpHarness h(rearrangeModel(kYoloFocus, 0, {1, 1, 2, 2}, {1, 4, 1, 1}));
  ASSERT_EQ(h.status(), 0);
  ASSERT_TRUE(h.setInput("data", {1, 1, 2, 2}, nolktest::inputBlock<float>({10, 11, 12, 13}, {1, 1, 2, 2})));
  ASSERT_TRUE(h.forward());
  nolktest::expectOutput<float>(h, "op", {1, 4, 1, 1}, {10, 12, 11, 13});
}

TEST_F(BlockRearrangeCPU, OddShapes) {
  *nolkllm::getLogLevel() = 4;
  {
    // YoloFocus logs an odd shape and goes on with the even part (checked above).
    nolktest::LogCapture log;
    ClassicOpHarness h(rearrangeModel(kYoloFocus, 0, {1, 3, 5, 7}, {1, 12, 2, 3}));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(log.count("File: inference/runtime/cpu/op/yolofocus_cpu, Func: resize() --- YoloFocusCPU resize: illegal "
                        "input shape [5, 7]."),
              1)
        << log.dump();
  }
  {
    // SpaceToDepth refuses an indivisible input in resize and keeps the output's shape: the net's build
    // fails, and a later input of that shape is refused.
    nolktest::LogCapture log;
    ClassicOpHarness bad(rearrangeModel(kSpaceToDepth, 2, {1, 3, 5, 6}, {1, 12, 2, 3}));
    EXPECT_EQ(bad.status(), 301);
    const std::string message =
        "File: inference/runtime/cpu/op/spacetodepth_cpu, Func: resize() --- SpaceToDepthCPU resize: bottom_w or "
        "bottom_h is not divisible by block_size.";
    EXPECT_EQ(log.count(message), 1) << log.dump();
    ClassicOpHarness h(rearrangeModel(kSpaceToDepth, 2, {1, 3, 4, 6}, {1, 12, 2, 3}));
    ASSERT_EQ(h.status(), 0);
    EXPECT_FALSE(h.setInput("data", {1, 3, 3, 6}, std::vector<float>(4 * 18)));
    EXPECT_EQ(log.count(message), 2) << log.dump();
    EXPECT_EQ(h.feature("op")->dims_, std::vector<int>({1, 12, 2, 3}));
  }
  {
    // DepthToSpace with channels that are not a multiple of b²: no output shape fits.
    nolktest::LogCapture log;
    ClassicOpHarness h(rearrangeModel(kDepthToSpace, 2, {1, 6, 1, 1}, {1, 1, 2, 2}));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count("DepthToSpaceCPU resize: input [1, 6, 1, 1] does not fit block_size 2."), 1) << log.dump();
  }
}

TEST_F(BlockRearrangeCPU, RefusedAtCreation) {
  *nolkllm::getLogLevel() = 4;
  struct Refusal {
    Op op;
    int block;
    uint8_t data_type;  // lite code
    const char* message;
  };
  const Refusal cases[] = {
      {kDepthToSpace, 0, 4, "DepthToSpaceCPU: invalid parameters, block size 0."},
      {kSpaceToDepth, -2, 4, "SpaceToDepthCPU: invalid parameters, block size -2."},
      {kYoloFocus, 0, 9, "File: inference/runtime/cpu/op/yolofocus_cpu, Func: create() --- YoloFocusCPUCreator do not "
                         "support 2 type yet."},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.message);
    ClassicModel model = rearrangeModel(c.op, c.block, {1, 4, 2, 2}, {1, 16, 1, 1});
    model.data_type = c.data_type;
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

// A leaf in a layout other than its channel-blocked one fails instead of reading the data wrongly.
TEST_F(BlockRearrangeCPU, OtherLayoutsFail) {
  *nolkllm::getLogLevel() = 4;
  ClassicModel model = rearrangeModel(kYoloFocus, 0, {1, 4, 2, 2}, {1, 16, 1, 1});
  model.data_format = 0;
  ClassicOpHarness h(std::move(model));
  ASSERT_EQ(h.status(), 0);
  nolktest::LogCapture log;
  EXPECT_FALSE(h.forward());
  EXPECT_EQ(log.count("YoloFocusCPUFP32: data format 0 is not supported, only NC4HW4 (1)."), 1) << log.dump();
}

}  // namespace
