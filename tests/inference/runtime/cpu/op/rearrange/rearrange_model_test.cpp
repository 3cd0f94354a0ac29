// "data -> SpaceToDepth(2) -> YoloFocus -> SplitV -> Concat(reversed) -> DepthToSpace(4)" through the
// exported instance in fp32: NCHW data in and out, batch 1 -> 2 -> 1, one and four threads, against
// the composition of the natural references.
#include <gtest/gtest.h>

#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "reference/rearrange_reference.h"
#include "tests/support/classic_fixture/classic_model.h"
#include "tests/support/classic_fixture/fp32_model_config.h"

namespace {

using nolktest::ClassicLayer;

// Builds one layer of the chain, with its type set to its name, so each layer below only states
// its name, op code, bottoms, output shapes and parameter writer.
ClassicLayer layer(const char* name, int op_type, std::vector<std::string> bottoms,
                   std::vector<std::vector<int32_t>> outputs, nolktest::ParamWriter param) {
  ClassicLayer l;
  l.name = name;
  l.type = name;
  l.op_type = static_cast<uint8_t>(op_type);
  l.bottoms = std::move(bottoms);
  l.outputs = std::move(outputs);
  l.param = std::move(param);
  return l;
}

// Input [N, 3, 4, 8]: SpaceToDepth gives [N, 12, 2, 4], YoloFocus [N, 48, 1, 2], SplitV 20 + 28,
// Concat the 28 before the 20, DepthToSpace(4) [N, 3, 4, 8] again.
std::vector<uint8_t> chainNet() {
  using namespace nolkllm::lite;
  // The SpaceToDepth layer comes with the single input [1, 3, 4, 8]; the later layers are appended
  // after it and name their bottoms.
  nolktest::ClassicModel model = nolktest::oneLayerModel(
      {{1, 3, 4, 8}},
      layer("s2d", 22, {}, {{1, 12, 2, 4}},
            [](flatbuffers::FlatBufferBuilder& fbb) { return CreateSpaceToDepthParam(fbb, 2).Union(); }));
  // YoloFocus takes no parameter: [1, 12, 2, 4] becomes [1, 48, 1, 2], four times the channels
  // with H and W halved.
  model.layers.push_back(layer("focus", 116, {"s2d"}, {{1, 48, 1, 2}}, {}));
  // The two sizes, 20 + 28, add up to the 48 channels that focus gives, split along dimension 1.
  model.layers.push_back(layer("split", 82, {"focus"}, {{1, 20, 1, 2}, {1, 28, 1, 2}},
                               [](flatbuffers::FlatBufferBuilder& fbb) {
                                 return CreateSplitVParam(fbb, fbb.CreateVector(std::vector<uint32_t>{20, 28}), 1)
                                     .Union();
                               }));
  // Listing split:1 before split:0 puts the 28 channels first; axis 3 is the channel axis, as in
  // the other Concat tests.
  model.layers.push_back(layer("concat", 12, {"split:1", "split:0"}, {{1, 48, 1, 2}},
                               [](flatbuffers::FlatBufferBuilder& fbb) { return CreateConcatParam(fbb, 3, 0).Union(); }));
  // Block size 4 turns [1, 48, 1, 2] into [1, 48 / 16, 1 * 4, 2 * 4] = [1, 3, 4, 8], the input's
  // shape.
  model.layers.push_back(layer("d2s", 113, {"concat"}, {{1, 3, 4, 8}},
                               [](flatbuffers::FlatBufferBuilder& fbb) { return CreateDepthToSpaceParam(fbb, 4).Union(); }));
  model.capacity_scale = 2;
  return model.finish();
}

std::vector<float> expected(const std::vector<float>& in, int n) {
  const std::vector<float> s2d = nolkref::spaceToDepth(in, {n, 3, 4, 8}, 2);
  const std::vector<float> focus = nolkref::yoloFocus(s2d, {n, 12, 2, 4});
  const std::vector<float> first = nolkref::sliceChannels(focus, {n, 48, 1, 2}, 0, 20);
  const std::vector<float> second = nolkref::sliceChannels(focus, {n, 48, 1, 2}, 20, 28);
  // The last argument is H * W = 1 * 2 of each channel plane.
  const std::vector<float> joined = nolkref::concatChannels<float>({second, first}, {28, 20}, n, 2);
  return nolkref::depthToSpace(joined, {n, 48, 1, 2}, 4);
}

TEST(RearrangeModel, ChainThroughThePublicApi) {
  const std::vector<uint8_t> model = chainNet();
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, threads);
    NolkLLMInstance instance;
    ASSERT_EQ(instance.createNeuralNetwork(config), 0);
    // The batch grows to 2 and shrinks back, so the net resizes both ways within the declared
    // capacity of 2.
    for (int n : {1, 2, 1}) {
      const size_t count = static_cast<size_t>(n) * 3 * 4 * 8;
      std::vector<float> in(count);
      for (size_t i = 0; i < count; ++i) in[i] = static_cast<float>(i) + 0.25f * n;
      // The last argument is the size in bytes, e.g. 192 floats * 4 = 768 for batch 2.
      ASSERT_EQ(instance.setInput("data", in.data(), n, 3, 4, 8, static_cast<int>(count * sizeof(float))), 0);
      ASSERT_EQ(instance.forward(), 0);
      int on = 0, oc = 0, oh = 0, ow = 0;
      ASSERT_EQ(instance.getOutputShape("d2s", on, oc, oh, ow), 0);
      EXPECT_EQ(std::vector<int>({on, oc, oh, ow}), std::vector<int>({n, 3, 4, 8}));
      std::vector<float> out(count);
      ASSERT_EQ(instance.getOutput("d2s", out.data()), 0);
      // Exact equality holds because every layer only moves values, with no arithmetic on them.
      EXPECT_EQ(out, expected(in, n)) << "n " << n;
    }
  }
}

}  // namespace
