// Mutations of whole classic nets built from the engine's own operators (convolutions of every data
// type, depthwise, deconvolution, pooling, add, resize, softmax, embedding, LSTM, fully connected, CRF,
// concat, decode, non-maximum suppression) through the exported instance: a mutated parameter table or weight must be
// refused or computed within its buffers, never crash, trip a sanitizer or take seconds. Runs in the
// sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "inference/nolk/include/nolk_instance.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"
#include "tools/classic_fixture_gen/bilstm_crf_tagger.h"
#include "tools/classic_fixture_gen/ssd_head.h"
#include "tools/classic_fixture_gen/tiny_cnn.h"
#include "tools/classic_fixture_gen/tiny_cnn_quant.h"
#include "tools/classic_fixture_gen/unet.h"

namespace {

constexpr int kInputs = 600;
// A mutated net may legitimately declare several times the work of its seed (a forward of a second under
// the sanitizers on an idle core); the bound still catches a hang or a build that sizes gigabytes.
constexpr double kMaxSeconds = 10.0;
constexpr int kShapes = 60;
constexpr long kLargestOutput = 1 << 16;  // elements; a mutated shape beyond this is not copied

struct Net {
  std::string model;
  int data_type;          // of the build configuration
  std::vector<int> data;  // n, c, h, w of the input "data"
  std::vector<std::string> outputs;
};

std::string asString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<Net> nets() {
  const nolkfixture::TinyCnn cnn = nolkfixture::tinyCnnWeights();
  const std::vector<int> image = {1, 3, 32, 32};
  const std::vector<std::string> cnn_outputs = {"logits", "prob"};
  return {
      {asString(nolkfixture::tinyCnnFp32Model(cnn).finish()), nolkllm::DATA_TYPE_FP32, image, cnn_outputs},
      {asString(nolkfixture::tinyCnnQuantModel(nolkfixture::quantiseTinyCnn(cnn, true)).finish()),
       nolkllm::DATA_TYPE_INT8, image, cnn_outputs},
      {asString(nolkfixture::tinyCnnQuantModel(nolkfixture::quantiseTinyCnn(cnn, false)).finish()),
       nolkllm::DATA_TYPE_UINT8, image, cnn_outputs},
      {asString(nolkfixture::biLstmCrfTaggerModel(nolkfixture::biLstmCrfTaggerWeights(), 6).finish()),
       nolkllm::DATA_TYPE_FP32, {1, 6, 1, 1}, {"emissions", "tags"}},
      {asString(nolkfixture::ssdHeadFp32Model(nolkfixture::ssdHeadWeights()).finish()), nolkllm::DATA_TYPE_FP32,
       image, {"boxes", "prob", "nms_0", "nms_1", "nms_2", "nms_3"}},
      {asString(nolkfixture::unetFp32Model(nolkfixture::unetWeights(), 1).finish()), nolkllm::DATA_TYPE_FP32,
       {1, 3, 20, 24}, {"logits"}},
  };
}

// Gives the input "data" of shape `dims` (values 0..6, token ids too), runs the net and copies out every
// output whose shape is within reason; a refused input or run ends there.
void runOnce(NolkLLMInstance& instance, const Net& net, const std::vector<int>& dims) {
  const long count = static_cast<long>(dims[0]) * dims[1] * dims[2] * dims[3];
  std::vector<float> x(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) x[static_cast<size_t>(i)] = static_cast<float>(i % 7);
  if (instance.setInput("data", x.data(), dims[0], dims[1], dims[2], dims[3],
                        static_cast<int>(count * static_cast<long>(sizeof(float)))) != 0 ||
      instance.forward() != 0) {
    return;
  }
  for (const std::string& name : net.outputs) {
    int n = 0, c = 0, h = 0, w = 0;
    if (instance.getOutputShape(name.c_str(), n, c, h, w) != 0 || n < 0 || c < 0 || h < 0 || w < 0) continue;
    const long elements = static_cast<long>(n) * c * h * w;
    if (elements == 0 || elements > kLargestOutput) continue;
    std::vector<float> out(static_cast<size_t>(elements));
    instance.getOutput(name.c_str(), out.data(), 0, static_cast<int>(elements));
  }
}

// Builds `model` as `net`'s kind of model: the instance, or null (with an error line) when refused.
std::unique_ptr<NolkLLMInstance> build(const Net& net, const std::string& model) {
  const std::vector<uint8_t> bytes(model.begin(), model.end());
  nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(bytes, 1);
  config.data_type = net.data_type;
  auto instance = std::make_unique<NolkLLMInstance>();
  nolktest::LogCapture log;
  if (instance->createNeuralNetwork(config) != 0) {
    EXPECT_TRUE(log.containsError()) << "a refused build without an error line";
    return nullptr;
  }
  return instance;
}

TEST(ClassicNetsFuzz, MutatedNetsThroughTheInstance) {
  const std::vector<Net> all = nets();
  for (size_t k = 0; k < all.size(); ++k) {
    SCOPED_TRACE("net " + std::to_string(k));
    nolktest::fuzz(
        {all[k].model}, kInputs, 80 + static_cast<uint32_t>(k),
        [&](const std::string& model) {
          if (const auto instance = build(all[k], model)) runOnce(*instance, all[k], all[k].data);
        },
        nolktest::Mutation::kBytes, kMaxSeconds);
  }
}

// One built net given inputs of other shapes one after another, as a host might: each is refused or
// re-plans the net, and the outputs stay within their buffers.
TEST(ClassicNetsFuzz, InputShapesThroughTheInstance) {
  const std::vector<Net> all = nets();
  for (size_t k = 0; k < all.size(); ++k) {
    SCOPED_TRACE("net " + std::to_string(k));
    const auto instance = build(all[k], all[k].model);
    ASSERT_NE(instance, nullptr);
    std::mt19937 rng(90 + static_cast<uint32_t>(k));
    for (int i = 0; i < kShapes; ++i) {
      std::vector<int> dims = all[k].data;
      // Mostly one size changed, else all four: none or past the declared ones, now and then negative.
      const int changed = static_cast<int>(rng() % 5);
      for (int d = 0; d < 4; ++d) {
        if (changed == 4 || changed == d) dims[static_cast<size_t>(d)] = static_cast<int>(rng() % 50) - 2;
      }
      SCOPED_TRACE(testing::Message() << "shape " << dims[0] << " " << dims[1] << " " << dims[2] << " " << dims[3]);
      if (dims[0] < 0 || dims[1] < 0 || dims[2] < 0 || dims[3] < 0) {
        EXPECT_NE(instance->setInput("data", nullptr, dims[0], dims[1], dims[2], dims[3], 0), 0);
        continue;
      }
      runOnce(*instance, all[k], dims);
    }
    runOnce(*instance, all[k], all[k].data);  // and the declared shape once more
  }
}

}  // namespace
