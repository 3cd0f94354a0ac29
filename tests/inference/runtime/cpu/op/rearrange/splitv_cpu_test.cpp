// SplitV (op 82) through the classic operator harness in fp32, int8 and uint8: the two-channel, whole-block
// and general paths against channel slices of the input, a -1 size, sizes taken from the outputs, batch
// changes and thread counts; then what is refused.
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

constexpr int kSplitV = 82;
constexpr uint32_t kRest = 0xFFFFFFFFu;  // -1 as the model stores it

struct SplitModel {
  std::vector<int> dims;
  std::vector<uint32_t> sizes;  // empty: none in the model
  std::vector<std::vector<int32_t>> outputs;
  int split_dim = 1;
};

ClassicModel splitModel(const SplitModel& m) {
  ClassicLayer op;
  op.name = "split";
  op.type = "SplitV";
  op.op_type = kSplitV;
  op.outputs = m.outputs;
  op.param = [m](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateSplitVParam(fbb, m.sizes.empty() ? 0 : fbb.CreateVector(m.sizes), m.split_dim)
        .Union();
  };
  ClassicModel model = nolktest::oneLayerModel({{m.dims.begin(), m.dims.end()}}, op);
  model.capacity_scale = 2;  // room for batch 2
  return model;
}

class SplitVCPU : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

struct PathCase {
  const char* name;
  SplitModel model;
  std::vector<int> channels;  // the resolved sizes
  std::vector<int> batches;   // batch sizes run one after another
};

// Outputs declared with their channel counts and the input's N, H, W.
std::vector<std::vector<int32_t>> outputsOf(const std::vector<int>& dims, const std::vector<int>& channels) {
  std::vector<std::vector<int32_t>> outs;
  for (int c : channels) outs.push_back({dims[0], c, dims[2], dims[3]});
  return outs;
}

template <class T>
void runPaths(const PathCase& c) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << nolktest::typeName<T>() << ", threads " << threads);
    ClassicOpHarness h(nolktest::inNetType<T>(splitModel(c.model)), {threads});
    ASSERT_EQ(h.status(), 0);
    for (int n : c.batches) {
      const std::vector<int> dims = {n, c.model.dims[1], c.model.dims[2], c.model.dims[3]};
      const std::vector<T> in = nolktest::distinctValues<T>(static_cast<size_t>(n) * dims[1] * dims[2] * dims[3], n);
      ASSERT_TRUE(h.setInput("data", dims, nolktest::inputBlock(in, dims)));
      ASSERT_TRUE(h.forward());
      int c0 = 0;
      for (size_t i = 0; i < c.channels.size(); ++i) {
        const std::vector<int> out_dims = {n, c.channels[i], dims[2], dims[3]};
        nolktest::expectOutput(h, "split_" + std::to_string(i), out_dims,
                               nolkref::sliceChannels(in, dims, c0, c.channels[i]));
        c0 += c.channels[i];
      }
    }
  }
}

// Each output's data lanes hold its slice; its padding lanes and what lies past it stay unwritten.
TEST_F(SplitVCPU, EveryPathInEveryType) {
  const PathCase cases[] = {
      {"two channels", {{1, 2, 3, 3}, {1, 1}, outputsOf({1, 2, 3, 3}, {1, 1})}, {1, 1}, {1}},
      {"whole blocks", {{1, 32, 2, 2}, {16, 16}, outputsOf({1, 32, 2, 2}, {16, 16})}, {16, 16}, {1, 2, 1}},
      {"blocks of 8, not of 16", {{1, 32, 1, 3}, {8, 24}, outputsOf({1, 32, 1, 3}, {8, 24})}, {8, 24}, {1}},
      {"blocks of 4 only", {{1, 32, 1, 3}, {4, 28}, outputsOf({1, 32, 1, 3}, {4, 28})}, {4, 28}, {1}},
      {"general", {{1, 6, 2, 2}, {2, 4}, outputsOf({1, 6, 2, 2}, {2, 4})}, {2, 4}, {1, 2, 1}},
      {"three outputs", {{1, 11, 2, 3}, {3, 4, 4}, outputsOf({1, 11, 2, 3}, {3, 4, 4})}, {3, 4, 4}, {1, 2}},
      {"-1 takes the rest", {{1, 13, 2, 3}, {5, kRest}, outputsOf({1, 13, 2, 3}, {5, 8})}, {5, 8}, {1}},
      {"sizes from the outputs", {{1, 7, 3, 2}, {}, outputsOf({1, 7, 3, 2}, {3, 4})}, {3, 4}, {1}},
  };
  for (const PathCase& c : cases) {
    runPaths<float>(c);
    runPaths<int8_t>(c);
    runPaths<uint8_t>(c);
  }
}

TEST_F(SplitVCPU, PathDebugLines) {
  *nolkllm::getLogLevel() = 1;
  struct Case {
    SplitModel model;
    const char* line;
  };
  const Case cases[] = {
      {{{1, 32, 1, 1}, {16, 16}, outputsOf({1, 32, 1, 1}, {16, 16})}, "SplitVCPU: bottom_c is divisible by 16."},
      {{{1, 6, 1, 1}, {2, 4}, outputsOf({1, 6, 1, 1}, {2, 4})}, "SplitVCPU: bottom_c is not divisible by 16."},
  };
  for (const Case& c : cases) {
    nolktest::LogCapture log;
    ClassicOpHarness h(splitModel(c.model));
    ASSERT_EQ(h.status(), 0);
    EXPECT_TRUE(log.contains("SplitVCPU split_size: " + std::to_string(c.model.sizes[0]) + " " +
                             std::to_string(c.model.sizes[1]) + ". split_dim : 1"))
        << log.dump();
    ASSERT_TRUE(h.setInput("data", c.model.dims, std::vector<float>(nolktest::blockedCount(c.model.dims, 4))));
    ASSERT_TRUE(h.forward());
    EXPECT_EQ(log.count(c.line), 1) << log.dump();
  }
}

// Sizes that cannot describe the split refuse the layer: at creation when they are malformed, at the
// resize of the net's build when they do not add up to the input's channels.
TEST_F(SplitVCPU, SizesThatDoNotFitAreRefused) {
  *nolkllm::getLogLevel() = 4;
  struct Case {
    const char* name;
    SplitModel model;
    const char* message;
  };
  const std::vector<int> dims = {1, 6, 2, 2};
  const char* creation = "File: inference/runtime/cpu/op/splitv_cpu, Func: SplitVCPU() --- SplitVCPU: invalid parameters";
  const Case cases[] = {
      {"too few", {dims, {2, 3}, outputsOf(dims, {2, 3})},
       "Func: resize() --- SplitVCPU: the split sizes do not add up to 6, dimension 1 of the input."},
      {"too many", {dims, {4, 4}, outputsOf(dims, {4, 4})}, "SplitVCPU: the split sizes do not add up to 6"},
      {"-1 below zero", {dims, {7, kRest}, outputsOf(dims, {7, 1})}, "SplitVCPU: the split sizes do not add up to 6"},
      {"two -1", {dims, {kRest, kRest}, outputsOf(dims, {3, 3})}, creation},
      {"below -1", {dims, {8, 0xFFFFFFFEu}, outputsOf(dims, {3, 3})}, creation},
      {"more sizes than outputs", {dims, {2, 2, 2}, outputsOf(dims, {2, 4})}, creation},
      {"fewer sizes than outputs", {dims, {2, 4}, outputsOf(dims, {2, 2, 2})}, creation},
      {"one output", {dims, {6}, outputsOf(dims, {6})}, "SplitVCPU needs at least two outputs, got 1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nolktest::LogCapture log;
    ClassicOpHarness h(splitModel(c.model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count(c.message), 1) << log.dump();
  }
}

// A split along another dimension shapes the outputs along it but is not computed: the forward fails
// and writes nothing. So does a leaf in a layout other than its own.
TEST_F(SplitVCPU, ForwardsThatFail) {
  *nolkllm::getLogLevel() = 4;
  {
    SplitModel m{{1, 6, 2, 2}, {1, 1}, {{1, 6, 1, 2}, {1, 6, 1, 2}}, 2};
    ClassicOpHarness h(splitModel(m));
    ASSERT_EQ(h.status(), 0);
    EXPECT_EQ(h.feature("split_1")->dims_, std::vector<int>({1, 6, 1, 2}));
    ASSERT_TRUE(h.setInput("data", m.dims, std::vector<float>(24, 1.0f)));
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count("File: cmake/../inference/runtime/cpu/op/splitv_cpu, Func: _splitDataFormat() --- SplitVCPU: "
                        "split op only supports dim = 1."),
              1)
        << log.dump();
    const std::vector<float> out = h.output<float>("split_0");
    for (float v : out) EXPECT_EQ(v, nolktest::sentinelValue<float>());
  }
  struct Case {
    uint8_t data_type;  // lite code
    const char* file;
  };
  const Case cases[] = {{1, "cmake/../inference/runtime/cpu/arm/int8/splitv_cpu_int8"},
                        {5, "cmake/../inference/runtime/cpu/arm/uint8/splitv_cpu_uint8"},
                        {4, "cmake/../inference/runtime/cpu/arm/fp32/splitv_cpu_fp32"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SplitModel m{{1, 6, 2, 2}, {2, 4}, outputsOf({1, 6, 2, 2}, {2, 4})};
    ClassicModel model = splitModel(m);
    if (c.data_type != 4) model.quantised(c.data_type, 0.5f, 0);
    model.data_format = c.data_type == 4 ? 3 : 2;  // each leaf in the other's layout
    ClassicOpHarness h(std::move(model));
    ASSERT_EQ(h.status(), 0);
    nolktest::LogCapture log;
    EXPECT_FALSE(h.forward());
    EXPECT_EQ(log.count(std::string("File: ") + c.file + ", Func: forward() --- received unsupported format in op SplitV"),
              1)
        << log.dump();
  }
}

}  // namespace
