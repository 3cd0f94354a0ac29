// The fixture kit and the harness themselves: the layout converters on worked examples, the model
// writer's block sizes and weight alignment, and a probe operator built on the classic frame that
// shows the harness catching a write past the output and the net planning scratch again when a
// resize without reallocation raises the need.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "inference/runtime/cpu/op/classic_operator.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/classic_fixture/lstm_packing.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

TEST(BlockedLayout, WorkedExamples) {
  // [1, 5, 1, 2]: channels 0..3 in block 0, channel 4 and three padding lanes in block 1.
  const std::vector<float> nchw = {0, 1, 10, 11, 20, 21, 30, 31, 40, 41};
  const std::vector<float> nc4 = {0, 10, 20, 30, 1, 11, 21, 31, 40, -1, -1, -1, 41, -1, -1, -1};
  EXPECT_EQ(nolktest::toBlocked(nchw, {1, 5, 1, 2}, 4, -1.0f), nc4);
  EXPECT_EQ(nolktest::fromBlocked(nc4, {1, 5, 1, 2}, 4), nchw);
  // [2, 3, 1, 1] in NC8HW8: one 8-lane pixel per image.
  const std::vector<int8_t> bytes = {1, 2, 3, -4, -5, -6};
  const std::vector<int8_t> nc8 = {1, 2, 3, 0, 0, 0, 0, 0, -4, -5, -6, 0, 0, 0, 0, 0};
  EXPECT_EQ(nolktest::toBlocked(bytes, {2, 3, 1, 1}, 8), nc8);
  EXPECT_EQ(nolktest::fromBlocked(nc8, {2, 3, 1, 1}, 8), bytes);
  EXPECT_EQ(nolktest::blockedCount({-2, 9, 3, 5}, 8), 2 * 16 * 15);
}

// An 8 x 5 matrix with value 10*row + col: two row blocks of two column blocks, the second padded.
TEST(LstmPacking, WorkedExample) {
  std::vector<float> matrix(40);
  for (int row = 0; row < 8; ++row)
    for (int col = 0; col < 5; ++col) matrix[row * 5 + col] = static_cast<float>(10 * row + col);
  const std::vector<float> packed = nolktest::packLstmRows(matrix, 8, 5);
  ASSERT_EQ(packed.size(), 64u);
  // The first column block of the first row block: rows 0-3 of column 0, then of column 1, ...
  EXPECT_EQ(std::vector<float>(packed.begin(), packed.begin() + 8), (std::vector<float>{0, 10, 20, 30, 1, 11, 21, 31}));
  EXPECT_EQ(packed[11], 32.0f);  // row 3, column 2
  EXPECT_EQ(packed[16], 4.0f);   // row 0, column 4: second column block
  EXPECT_EQ(packed[20], 0.0f);   // row 0, column 5: padding
  EXPECT_EQ(packed[49], 54.0f);  // row 5, column 4: second row block
}

TEST(ClassicModelWriter, BlocksFollowTheLayoutAndWeightsAreAligned) {
  ClassicLayer op;
  op.name = "op";
  op.op_type = 9;
  op.outputs = {{1, 6, 2, 3}, {1, 2, 2, 3}};
  op.weights = {0, 1};
  ClassicModel model = nolktest::oneLayerModel({{1, 5, 2, 3}}, op);
  model.weights.push_back({{5}, nolktest::bytesOf(std::vector<float>(5, 1.0f)), 4, false, {}});
  model.weights.push_back({{3}, nolktest::bytesOf(std::vector<float>(3, 2.0f)), 4, false, {}});
  const std::vector<uint8_t> bytes = model.finish();
  const nolkllm::lite::LiteNet* net = nolkllm::lite::GetLiteNet(bytes.data());
  ASSERT_EQ(net->tensors()->size(), 2u);
  EXPECT_EQ(net->tensors()->Get(0)->data_offset(), 0u);
  EXPECT_EQ(net->tensors()->Get(1)->data_offset(), 32u);  // 20 bytes rounded up to 16
  EXPECT_EQ(net->tensor_data_len(), 44u);
  // Blocks of the input (id 0) and of the two outputs (ids after every layer id), NC4HW4.
  ASSERT_EQ(net->mem_blocks()->size(), 3u);
  const std::map<int32_t, int32_t> sizes = model.blockElements();
  EXPECT_EQ(sizes, (std::map<int32_t, int32_t>{{0, 8 * 6}, {2, 8 * 6}, {3, 4 * 6}}));
  EXPECT_EQ(net->layers()->Get(1)->output_ids()->Get(1), 3);
}

// Copies its input to its output and then writes `overrun` more elements; needs W * W floats of
// scratch. One leaf per element type, so it runs fp32 NC4HW4 and int8 NC8HW8 nets alike.
struct ProbeSettings {
  int overrun = 0;
  int forwards_without_scratch = 0;
};
ProbeSettings& probe() {
  static ProbeSettings settings;
  return settings;
}

class ProbeCPU : public nolkllm::ClassicOperator {
 public:
  ProbeCPU(std::vector<nolkllm::FeatureMap*>& inputs, std::vector<nolkllm::FeatureMap*>& outputs,
           std::vector<nolkllm::Tensor*>& weights, nolkllm::Runtime* runtime)
      : ClassicOperator("ProbeCPU", inputs, outputs, weights, runtime) {}
  int resize() override {
    if (const int result = setOutputShape(top_, nchw(bottom_)); result != 0) return result;
    return requestScratch(&scratch_, scratchBytes());
  }

 protected:
  size_t scratchBytes() const { return static_cast<size_t>(bottom_->dim(3)) * bottom_->dim(3) * sizeof(float); }
  void* scratch_ = nullptr;
};

template <class T>
class ProbeCPULeaf : public ProbeCPU {
 public:
  using ProbeCPU::ProbeCPU;
  int forward() override {
    if (!scratchHolds(&scratch_, scratchBytes())) {
      ++probe().forwards_without_scratch;
      return -1;
    }
    std::memset(scratch_, 0, scratchBytes());
    const int64_t count = nolktest::blockedCount(top_->dims_, channel_block_);
    auto* out = static_cast<T*>(blockData(top_, count, sizeof(T), "forward"));
    const auto* in = static_cast<const T*>(blockData(bottom_, count, sizeof(T), "forward"));
    if (out == nullptr || in == nullptr) return -1;
    for (int64_t i = 0; i < count + probe().overrun; ++i) out[i] = i < count ? in[i] : T();
    return 0;
  }
};

class ProbeCreator : public nolkllm::CPURuntime::Creator {
 public:
  using Creator::create;
  nolkllm::Operator* create(std::vector<nolkllm::FeatureMap*>& inputs, std::vector<nolkllm::FeatureMap*>& outputs,
                            std::vector<nolkllm::Tensor*>& weights, const nolkllm::lite::LiteLayer* layer,
                            nolkllm::Runtime* runtime) override {
    return nolkllm::createClassicLeaf<void, ProbeCPULeaf<float>, ProbeCPULeaf<uint8_t>, ProbeCPULeaf<int8_t>>(
        "probe", "ProbeCPUCreator", inputs, outputs, weights, layer, runtime);
  }
};

constexpr int kProbeOp = 9;

// An fp32 NC4HW4 net, or with `int8` an int8 NC8HW8 one.
ClassicModel probeModel(const std::vector<int32_t>& shape, bool int8 = false) {
  static std::once_flag once;
  std::call_once(once, [] { nolkllm::insertCPUOperatorCreator(kProbeOp, new ProbeCreator()); });
  ClassicLayer op;
  op.name = "probe";
  op.op_type = kProbeOp;
  op.outputs = {shape};
  ClassicModel model = nolktest::oneLayerModel({shape}, op);
  model.capacity_scale = 2;
  if (int8) model.quantised(1, 0.5f, 0);
  return model;
}

template <class T>
void checkOverrunCaught(bool int8) {
  const std::vector<int> dims = {1, 5, 2, 2};
  for (int overrun : {0, 1}) {
    SCOPED_TRACE(testing::Message() << (int8 ? "int8 NC8HW8" : "fp32 NC4HW4") << ", overrun " << overrun);
    probe().overrun = overrun;
    ClassicOpHarness h(probeModel({1, 5, 2, 2}, int8));
    ASSERT_EQ(h.status(), 0);
    std::vector<T> nchw(20);
    for (size_t i = 0; i < nchw.size(); ++i) nchw[i] = static_cast<T>(static_cast<int>(i) - 7);
    const std::vector<T> block = nolktest::toBlocked(nchw, dims, int8 ? 8 : 4);
    ASSERT_TRUE(h.setInput("data", dims, block));
    ASSERT_TRUE(h.forward());
    EXPECT_EQ(h.output<T>("probe"), block);
    EXPECT_EQ(nolktest::fromBlocked(h.output<T>("probe"), dims, int8 ? 8 : 4), nchw);
    EXPECT_EQ(h.guardIntact("probe"), overrun == 0);
  }
  probe().overrun = 0;
}

TEST(ClassicOpHarness, CatchesAWritePastTheOutput) {
  checkOverrunCaught<float>(false);
  checkOverrunCaught<int8_t>(true);
}

// [1, 4, 4, 2] -> [1, 4, 2, 4] keeps every block's size, so the net resizes without reallocating,
// but the probe's scratch grows from 2 * 2 to 4 * 4 floats: the net must plan it again.
TEST(ClassicOpHarness, ScratchOutgrownWithoutReallocationIsPlannedAgain) {
  ClassicOpHarness h(probeModel({1, 4, 4, 2}));
  ASSERT_EQ(h.status(), 0);
  const std::vector<float> in(32, 1.25f);
  probe().forwards_without_scratch = 0;
  for (const std::vector<int>& dims : {std::vector<int>{1, 4, 4, 2}, {1, 4, 2, 4}, {1, 4, 1, 8}, {1, 4, 4, 2}}) {
    ASSERT_TRUE(h.setInput("data", dims, in));
    ASSERT_TRUE(h.forward()) << dims[3];
    EXPECT_EQ(h.output<float>("probe"), in);
  }
  EXPECT_EQ(probe().forwards_without_scratch, 0);
}

}  // namespace
