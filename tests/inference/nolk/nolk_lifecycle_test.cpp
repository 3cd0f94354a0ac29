// Memory a released object keeps: each kind of engine object goes through its whole cycle again and
// again, refusals included, and the heap must hold no more after the warm-up rounds
// (held_bytes_rounds.h). Kinds: classic nets (fp32, 8-bit, two inputs); the small decoder (fp32, and
// fp16 with 4-bit linears where the core has half-precision arithmetic); the business manager with
// buffers and with paths. One thread everywhere: with more, the OpenMP workers' own bookkeeping moves the
// count by a few bytes either way from round to round. The first round of the first net keeps the
// OpenMP pool and the core selection read once per process.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "inference/nolk/include/nolk_business_manager.h"
#include "inference/nolk/include/nolk_instance.h"
#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/classic_fixture/fp32_model_config.h"
#include "tests/support/classic_fixture/instance_nets.h"
#include "tests/support/held_bytes_rounds.h"
#include "tests/support/lite_model/lite_model_builder.h"
#include "tests/support/test_paths.h"

namespace {

using nolktest::InstanceNet;
using Shape = std::array<int, 4>;

// Every input at `s` (floats, as the 8-bit nets also take them), a run, every output read whole.
void feedRunRead(NolkLLMInstance& instance, const InstanceNet& net, const Shape& s) {
  std::vector<float> values(static_cast<size_t>(s[0]) * s[1] * s[2] * s[3]);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 23) / 23.0f - 0.4f;
  for (const std::string& input : net.inputs) {
    ASSERT_EQ(instance.setInput(input.c_str(), values.data(), s[0], s[1], s[2], s[3],
                                static_cast<int>(4 * values.size())),
              0)
        << input;
  }
  ASSERT_EQ(instance.forward(), 0);
  for (const std::string& output : net.outputs) {
    int n = 0, c = 0, h = 0, w = 0;
    ASSERT_EQ(instance.getOutputShape(output.c_str(), n, c, h, w), 0) << output;
    std::vector<float> out(static_cast<size_t>(n) * c * h * w);
    ASSERT_EQ(instance.getOutput(output.c_str(), out.data()), 0) << output;
  }
}

int buildClassic(NolkLLMInstance& instance, const InstanceNet& net, const std::vector<uint8_t>& model) {
  nolkllm::NolkBuildConfig config = nolktest::fp32ModelConfig(model, 1);
  config.data_type = net.data_type;
  return instance.createNeuralNetwork(config);
}

// A build refused (a cut model) and one that replaces the instance's net, refused calls on the net, then
// runs at both shapes and after a release of the blocks.
void classicCycle(const InstanceNet& net) {
  const std::vector<uint8_t> cut(net.model.begin(), net.model.begin() + net.model.size() / 2);
  auto instance = std::make_unique<NolkLLMInstance>();
  ASSERT_NE(buildClassic(*instance, net, cut), 0);
  ASSERT_EQ(buildClassic(*instance, net, net.model), 0);
  ASSERT_NE(buildClassic(*instance, net, cut), 0);
  ASSERT_EQ(buildClassic(*instance, net, net.model), 0);
  float value = 0.5f;
  ASSERT_NE(instance->setInput("no such input", &value, 1, 1, 1, 1, 4), 0);
  ASSERT_NE(instance->getOutput("no such output", &value), 0);
  ASSERT_NO_FATAL_FAILURE(feedRunRead(*instance, net, net.shape));
  ASSERT_NO_FATAL_FAILURE(feedRunRead(*instance, net, net.grown));
  instance->releaseFeatureMap();
  ASSERT_NO_FATAL_FAILURE(feedRunRead(*instance, net, net.shape));
}

TEST(Lifecycle, ClassicNet) {
  for (const InstanceNet& net : nolktest::instanceNets()) {
    SCOPED_TRACE(net.name);
    nolktest::expectHeldBytesSettle("classic " + net.name, [&] { classicCycle(net); });
  }
}

// setInput of the token ids, then forward; the logits read whole.
void decoderStep(NolkLLMInstance& instance, std::vector<int> ids, int n_past) {
  int shape[] = {1, static_cast<int>(ids.size())};
  ASSERT_EQ(instance.setInput("input_ids", ids.data(), shape, 2, static_cast<int>(4 * ids.size()), 0, 0, false,
                              false, n_past),
            0);
  ASSERT_EQ(instance.forward(), 0);
  int n = 0, c = 0, h = 0, w = 0;
  ASSERT_EQ(instance.getOutputShape("logits", n, c, h, w), 0);
  std::vector<float> logits(static_cast<size_t>(n) * c * h * w);
  ASSERT_EQ(instance.getOutput("logits", logits.data()), 0);
}

TEST(Lifecycle, DecoderNet) {
  for (bool fp16_q4 : {false, true}) {
    if (fp16_q4 && !nolkllm::cpuHasFp16Arith()) continue;
    const std::string kind = fp16_q4 ? "decoder fp16, 4-bit linears" : "decoder fp32";
    SCOPED_TRACE(kind);
    const nolkfixture::DecoderConfig config = llmfiles::smallDecoder(fp16_q4);
    const std::string model = nolktest::writeScratchFile("lifecycle_model.pb", nolkfixture::decoderModel(config));
    const std::string weights = nolktest::writeScratchFile(
        "lifecycle_weights.bin", nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config)));
    const std::string bad_weights = nolktest::writeScratchFile("lifecycle_bad_weights.bin", "not weights");
    nolktest::expectHeldBytesSettle(kind, [&] {
      auto instance = std::make_unique<NolkLLMInstance>();
      ASSERT_NE(llmfiles::buildFromFiles(*instance, config, model, bad_weights), 0);
      ASSERT_EQ(llmfiles::buildFromFiles(*instance, config, model, weights), 0);
      ASSERT_EQ(llmfiles::buildFromFiles(*instance, config, model, weights), 0);
      ASSERT_NO_FATAL_FAILURE(decoderStep(*instance, {1, 8, 15}, 0));
      // Refused steps: n_past beyond the cache, more tokens than it holds.
      std::vector<int> ids(config.max_seq_len + 1, 3);
      int shape[] = {1, 3};
      ASSERT_NE(instance->setInput("input_ids", ids.data(), shape, 2, 12, 0, 0, false, false, config.max_seq_len), 0);
      shape[1] = static_cast<int>(ids.size());
      ASSERT_NE(instance->setInput("input_ids", ids.data(), shape, 2, static_cast<int>(4 * ids.size()), 0, 0, false,
                                   false, 0),
                0);
      ASSERT_NO_FATAL_FAILURE(decoderStep(*instance, {22}, 3));
    });
  }
}

std::string liteModel(uint32_t feature_bytes) {
  nolktest::LiteModelBuilder builder;
  builder.featureMapBytes(feature_bytes);
  const std::vector<uint8_t> bytes = builder.finish();
  return std::string(bytes.begin(), bytes.end());
}

// Three models in two clusters, then one that is not a model, in a third cluster where the registration
// ends.
TEST(Lifecycle, BusinessManager) {
  const std::string models[] = {liteModel(1000), liteModel(4096), liteModel(2048), "not a lite model"};
  const int clusters[] = {1, 2, 1, 3};
  std::string paths[4];
  for (int k = 0; k < 4; ++k) {
    paths[k] = nolktest::writeScratchFile("lifecycle_model_" + std::to_string(k) + ".lite", models[k]);
  }
  for (bool using_path : {false, true}) {
    const std::string kind = using_path ? "business manager, paths" : "business manager, buffers";
    nolktest::expectHeldBytesSettle(kind, [&] {
      auto manager = std::make_unique<NOLKBusinessManager>(using_path);
      for (int k = 0; k < 4; ++k) {
        if (using_path) {
          manager->registerModel(clusters[k], paths[k].c_str(), 0);
        } else {
          manager->registerModel(clusters[k], models[k].data(), static_cast<int>(models[k].size()));
        }
      }
      manager->finishRegistration();
      ASSERT_EQ(manager->getMaxFeatureLen(1), 2048);
      ASSERT_EQ(manager->getMaxFeatureLen(2), 4096);
      ASSERT_EQ(manager->getMaxFeatureLen(3), -1);
    });
  }
}

}  // namespace
