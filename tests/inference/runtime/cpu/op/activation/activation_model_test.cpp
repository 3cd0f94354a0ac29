// "data -> Activation(code) -> output" models through the exported instance: every code against the
// double reference (identity for code 0 and codes above 12), batch 1 -> 2 -> 1, one and four threads,
// and inputs that start off the 16-byte grid.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "reference/activation_reference.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/classic_fixture/fp32_model_config.h"

namespace {

// Builds a serialized one-layer net with an input named "data" of shape {1, 5, 3, 3} and an
// Activation layer "act" whose parameter table holds the code.
std::vector<uint8_t> activationNet(int code) {
  nolktest::ClassicLayer op;
  op.name = "act";
  op.type = "Activation";
  op.op_type = 100;
  // The declared output is for batch 1; the batch-2 pass below expects getOutputShape to follow
  // the input.
  op.outputs = {{1, 5, 3, 3}};
  op.param = [code](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateActivationParam(fbb, static_cast<uint8_t>(code)).Union();
  };
  return nolktest::oneLayerModel({{1, 5, 3, 3}}, op).finish();
}

TEST(ActivationModel, EveryCodeThroughThePublicApi) {
  for (int code : {0, 1, 2, 4, 5, 6, 7, 8, 13}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "code " << code << ", threads " << threads);
      const std::vector<uint8_t> model = activationNet(code);
      nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, threads);
      NolkLLMInstance instance;
      ASSERT_EQ(instance.createNeuralNetwork(config), 0);
      // Codes above 12 are compared with the code-0 reference, which is the identity.
      const int effective = code > 12 ? 0 : code;
      int step = 0;
      // The same instance runs batches 1, 2 and 1, and step shifts the input pattern so that each
      // pass sees different values.
      for (int n : {1, 2, 1}) {
        const size_t count = static_cast<size_t>(n) * 5 * 3 * 3;
        std::vector<float> in(count);
        for (size_t i = 0; i < count; ++i) in[i] = static_cast<float>(static_cast<int>((i + step) * 7 % 41) - 20) * 0.37f;
        // The host's data starts 4 bytes past a 16-byte boundary.
        std::vector<float> storage(count + 4);
        // Offsetting by one float puts the data 4 bytes past the vector's start; the extra 4
        // elements leave room for the copy.
        float* unaligned = storage.data() + 1;
        std::memcpy(unaligned, in.data(), count * sizeof(float));
        // The last argument is the input's size in bytes, not in elements.
        ASSERT_EQ(instance.setInput("data", unaligned, n, 5, 3, 3, static_cast<int>(count * sizeof(float))), 0);
        ASSERT_EQ(instance.forward(), 0);
        int on = 0, oc = 0, oh = 0, ow = 0;
        ASSERT_EQ(instance.getOutputShape("act", on, oc, oh, ow), 0);
        EXPECT_EQ(std::vector<int>({on, oc, oh, ow}), std::vector<int>({n, 5, 3, 3}));
        // One sentinel float sits past the expected count; the check after the loop shows that
        // getOutput writes no more than count values.
        std::vector<float> out(count + 1, -99.0f);
        ASSERT_EQ(instance.getOutput("act", out.data()), 0);
        for (size_t i = 0; i < count; ++i) {
          const double want = nolkref::activationReference(effective, in[i]);
          ASSERT_NEAR(out[i], want, nolkref::activationTolerance(effective, want)) << "n " << n << ", i " << i;
        }
        EXPECT_EQ(out[count], -99.0f);
        ++step;
      }
    }
  }
}

}  // namespace
