// "data -> Transpose -> StridedSlice -> Pad" through the exported instance: the slice and pad plans
// follow the batch (1 -> 2 -> 1), with one and four threads, against the composed references.
#include <gtest/gtest.h>

#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "reference/shape_reference.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/classic_fixture/fp32_model_config.h"

namespace {

using nolktest::ClassicLayer;

// Builds the chain input [1, 5, 3, 4] -> Transpose {0, 2, 1, 3}, which gives [1, 3, 5, 4] ->
// StridedSlice -> Pad, each layer reading the one named before it; the declared output dims are
// those of batch 1.
std::vector<uint8_t> shapeChain() {
  ClassicLayer tr{"tr", "Transpose", {"data"}, {{1, 3, 5, 4}}, 29};
  tr.param = [](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateTransposeParam(fbb, fbb.CreateVector(std::vector<uint8_t>{0, 2, 1, 3})).Union();
  };
  // Slice entries run N, H, W, C here: rows 1 and 3 of 5 (end 0 runs to the end, stride 2), all 4
  // columns, and channels 1 and 2 of 3, so the output is [1, 2, 2, 4].
  ClassicLayer ss{"ss", "StridedSlice", {"tr"}, {{1, 2, 2, 4}}, 35};
  ss.param = [](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreateStridedSliceParam(fbb, fbb.CreateVector(std::vector<int32_t>{0, 1, 0, 1}),
                                                  fbb.CreateVector(std::vector<int32_t>{0, 0, 0, 3}),
                                                  fbb.CreateVector(std::vector<uint8_t>{1, 2, 1, 1}))
        .Union();
  };
  // Reflection pads are top 1, right 2, bottom 1, left 3, so H becomes 2 + 2 = 4 and W becomes 4 +
  // 5 = 9; each pad stays narrower than the sliced input.
  ClassicLayer pad{"pad", "Pad", {"ss"}, {{1, 2, 4, 9}}, 25};
  pad.param = [](flatbuffers::FlatBufferBuilder& fbb) {
    return nolkllm::lite::CreatePadParam(fbb, fbb.CreateVector(std::vector<uint8_t>{0, 0, 1, 2, 1, 3}), 1, 1).Union();
  };
  nolktest::ClassicModel model = nolktest::oneLayerModel({{1, 5, 3, 4}}, tr);
  model.layers.push_back(ss);
  model.layers.push_back(pad);
  return model.finish();
}

TEST(ShapeModel, ChainFollowsTheBatch) {
  const std::vector<uint8_t> model = shapeChain();
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, threads);
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    // One instance takes batch 1, then 2, then 1 again, so the checks below show that the slice
    // and pad plans follow each change of batch, down as well as up.
    for (int n : {1, 2, 1}) {
      const std::vector<int> dims = {n, 5, 3, 4};
      std::vector<float> in(static_cast<size_t>(n) * 60);
      // These are integers in [-50, 50] that repeat only every 101 elements and that float holds
      // exactly, so the comparison with the reference can be exact.
      for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i * 37 % 101) - 50.0f;
      std::vector<int> d1, d2, d3;
      const std::vector<float> t = nolkref::transposeReference(in, dims, {0, 2, 1, 3}, &d1);
      const std::vector<float> s = nolkref::stridedSliceReference(t, d1, {0, 1, 0, 1}, {0, 0, 0, 3}, {1, 2, 1, 1}, &d2);
      const std::vector<float> want = nolkref::padReference(s, d2, 1, 2, 1, 3, true, &d3);
      ASSERT_EQ(instance.setInput("data", in.data(), n, 5, 3, 4, static_cast<int>(in.size() * sizeof(float))), 0);
      ASSERT_EQ(instance.forward(), 0);
      int on = 0, oc = 0, oh = 0, ow = 0;
      // For n = 2 the shape must be [2, 2, 4, 9].
      ASSERT_EQ(instance.getOutputShape("pad", on, oc, oh, ow), 0);
      EXPECT_EQ(std::vector<int>({on, oc, oh, ow}), d3);
      std::vector<float> out(want.size());
      ASSERT_EQ(instance.getOutput("pad", out.data()), 0);
      EXPECT_EQ(out, want) << "n " << n;
    }
  }
}

}  // namespace
