// DepthDeConv2D fp32 (op 103) through real lite models: the upsampling factors from the declared shapes,
// the output size per framework, and every output against a double model of the unit-weight window
// sum (nearest-neighbour upsampling when the kernel equals the strides, overlaps adding up otherwise),
// over channel counts with padding lanes, batch changes and 1 and 4 threads; VALID padding refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "reference/deconv_reference.h"
#include "tests/support/classic_fixture/classic_op_harness.h"
#include "tests/support/log_capture.h"

namespace {

using nolktest::ClassicLayer;
using nolktest::ClassicModel;
using nolktest::ClassicOpHarness;

struct UpsampleCase {
  const char* name;
  std::string framework;
  int c, h, w;
  int declared_h, declared_w;  // the model's output shape, which fixes the factors
  int k, s;                    // square kernel and strides
  int out_h, out_w;            // what resize gives
};

ClassicModel upsampleModel(const UpsampleCase& u, uint8_t padding_method = 0) {
  ClassicLayer op;
  op.name = "up";
  op.op_type = 103;
  op.outputs = {{1, u.c, u.declared_h, u.declared_w}};
  const std::vector<uint8_t> strides = {1, 1, static_cast<uint8_t>(u.s), static_cast<uint8_t>(u.s)};
  op.param = [=](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateDepthDeConv2DParam(fbb, 0, fbb.CreateVector(strides), 0, 0, false, padding_method)
        .Union();
  };
  op.weights = {0};
  ClassicModel model = nolktest::oneLayerModel({{1, u.c, u.h, u.w}}, op);
  model.framework = u.framework;
  model.capacity_scale = 2;
  nolktest::ClassicWeight kernel;
  kernel.dims = {u.c, 1, u.k, u.k};
  kernel.bytes = nolktest::bytesOf(
      std::vector<float>(static_cast<size_t>(nolktest::blockedCount(kernel.dims, 4)), 1.0f));
  model.weights.push_back(kernel);
  return model;
}

class DepthDeConv2DCPUFP32 : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = *nolkllm::getLogLevel(); }
  void TearDown() override { *nolkllm::getLogLevel() = saved_; }
  int saved_ = 3;
};

TEST_F(DepthDeConv2DCPUFP32, UpsamplesLikeTheReference) {
  const UpsampleCase cases[] = {
      {"k = s = 2 on 3x3, tensorflow: nearest x2", "tensorflow", 5, 3, 3, 6, 6, 2, 2, 6, 6},
      {"4x4 declared 8x8, pytorch: 7x7", "pytorch", 3, 4, 4, 8, 8, 2, 2, 7, 7},
      {"4x4 declared 8x8, tensorflow: 8x8", "tensorflow", 3, 4, 4, 8, 8, 2, 2, 8, 8},
      {"k 3 s 2: overlaps add up", "tensorflow", 4, 3, 2, 6, 4, 3, 2, 6, 4},
      {"k 1 s 2: unreached pixels stay 0", "caffe", 6, 3, 3, 5, 5, 1, 2, 5, 5},
  };
  for (const UpsampleCase& u : cases) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << u.name << ", threads " << threads);
      ClassicOpHarness h(upsampleModel(u), {threads});
      ASSERT_EQ(h.status(), 0);
      for (int n : {1, 2, 1}) {
        const std::vector<int> dims = {n, u.c, u.h, u.w}, out_dims = {n, u.c, u.out_h, u.out_w};
        std::vector<float> in(static_cast<size_t>(n) * u.c * u.h * u.w);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 13) - 4.5f;
        ASSERT_TRUE(h.setInput("data", dims, nolktest::toBlocked(in, dims, 4)));
        ASSERT_TRUE(h.forward());
        ASSERT_EQ(h.feature("up")->dims_, out_dims);
        const std::vector<float> got = nolktest::fromBlocked(h.output<float>("up"), out_dims, 4);
        const std::vector<double> want = nolkref::depthUpsample(in, dims, u.k, u.k, u.s, u.s, u.out_h, u.out_w);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "output " << i;
        EXPECT_TRUE(h.guardIntact("up"));
      }
    }
  }
}

TEST_F(DepthDeConv2DCPUFP32, RefusedLayers) {
  *nolkllm::getLogLevel() = 4;
  const UpsampleCase u{"", "pytorch", 3, 4, 4, 8, 8, 2, 2, 7, 7};
  {
    nolktest::LogCapture log;
    ClassicOpHarness h(upsampleModel(u, 1));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count("DepthDeConv2DCPU: not support valid padding yet."), 1) << log.dump();
  }
  {
    // A kernel of other channels than the input's would read past the input.
    ClassicModel model = upsampleModel(u);
    model.weights[0].dims[0] = 8;
    model.weights[0].bytes.resize(nolktest::blockedCount(model.weights[0].dims, 4) * sizeof(float));
    nolktest::LogCapture log;
    ClassicOpHarness h(std::move(model));
    EXPECT_EQ(h.status(), 301);
    EXPECT_EQ(log.count("DepthDeConv2DCPU: kernel of 8 channels for an input of 3."), 1) << log.dump();
  }
}

}  // namespace
