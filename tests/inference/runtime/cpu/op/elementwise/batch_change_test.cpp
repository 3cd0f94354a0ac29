// Two-input element-wise nets through the exported instance while the batch goes 1 -> 2 -> 1. The net
// resizes after each setInput, when the other input still has the previous batch: that must not refuse
// the input, and a forward in between must fail rather than compute on inputs that do not fit.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/log/nolk_log.h"
#include "inference/nolk/include/nolk_instance.h"
#include "tests/support/classic_fixture/fp32_op_run.h"

namespace {

struct Net {
  const char* name;
  uint8_t op_type;
  nolktest::ParamWriter param;
  std::function<float(float, float)> reference;
};

std::vector<uint8_t> twoInputModel(const Net& net, const std::vector<int32_t>& shape) {
  nolktest::ClassicLayer op;
  op.name = "out";
  op.type = net.name;
  op.op_type = net.op_type;
  op.outputs = {shape};
  op.param = net.param;
  return nolktest::oneLayerModel({shape, shape}, op).finish();
}

TEST(ElementwiseBatchChange, TwoInputNetsFollowTheBatchThroughThePublicApi) {
  const Net nets[] = {
      {"Add", 13,
       [](flatbuffers::FlatBufferBuilder& fbb) { return nolkllm::lite::CreateAddParam(fbb, 0).Union(); },
       [](float a, float b) { return a + b; }},
      {"Equal", 56, nullptr, [](float a, float b) { return a == b ? 1.0f : 0.0f; }},
      {"Arithmetic", 14,
       [](flatbuffers::FlatBufferBuilder& fbb) {
         return nolkllm::lite::CreateArithmeticParamDirect(fbb, "ELTWISE_ADD", 0.0f, 0.0f, 0, 0).Union();
       },
       [](float a, float b) { return a + b; }},
  };
  const int saved = *nolkllm::getLogLevel();
  *nolkllm::getLogLevel() = 4;
  for (const Net& net : nets) {
    SCOPED_TRACE(net.name);
    const std::vector<uint8_t> model = twoInputModel(net, {1, 5, 2, 3});
    nolkllm::NolkBuildConfig config;
    config.model = model.data();
    config.model_size = static_cast<int>(model.size());
    config.output_format = "NCHW";
    config.data_type = 1;
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    for (int n : {1, 2, 1}) {
      const size_t count = static_cast<size_t>(n) * 5 * 2 * 3;
      const int bytes = static_cast<int>(count * sizeof(float));
      const std::vector<float> a = nolktest::testValues(count, n);
      std::vector<float> b = nolktest::testValues(count, n + 5);
      for (size_t i = 0; i < count; i += 3) b[i] = a[i];  // some equal pairs for Equal
      ASSERT_EQ(instance.setInput("data0", a.data(), n, 5, 2, 3, bytes), 0) << "n " << n;
      if (n == 2) {
        EXPECT_NE(instance.forward(), 0);  // data1 still holds one image
      }
      ASSERT_EQ(instance.setInput("data1", b.data(), n, 5, 2, 3, bytes), 0) << "n " << n;
      ASSERT_EQ(instance.forward(), 0) << "n " << n;
      std::vector<float> out(count);
      ASSERT_EQ(instance.getOutput("out", out.data()), 0);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(out[i], net.reference(a[i], b[i])) << "n " << n << ", i " << i;
    }
  }
  *nolkllm::getLogLevel() = saved;
}

}  // namespace
