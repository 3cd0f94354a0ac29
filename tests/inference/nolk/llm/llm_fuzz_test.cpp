// Mutations of the small decoder's model description and weights file, and arbitrary step arguments,
// through the exported instance: no input may crash, trip a sanitizer or take seconds, and every refused
// build logs an error. Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/utils/cpu_features.h"
#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kDecoderInputs = 1000;
constexpr int kPathInputs = 200;
constexpr int kSteps = 1000;

// Builds the pair and, when it builds, runs one step.
void buildAndStep(const nolkfixture::DecoderConfig& config, const std::string& model, const std::string& weights) {
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  if (llmfiles::build(instance, config, model, weights) != 0) {
    EXPECT_TRUE(log.containsError()) << "a refused build without an error line";
    return;
  }
  llmfiles::step(instance);
}

TEST(LLMFuzz, ModelDescriptions) {
  const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
  const std::string weights = nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config));
  nolktest::fuzz({nolkfixture::decoderModel(config)}, kDecoderInputs, 43,
                 [&](const std::string& model) { buildAndStep(config, model, weights); });
}

TEST(LLMFuzz, WeightsFiles) {
  const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
  const std::string model = nolkfixture::decoderModel(config);
  nolktest::fuzz({nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config))}, kDecoderInputs, 44,
                 [&](const std::string& weights) { buildAndStep(config, model, weights); });
}

// The decoder on every linear path (4-bit layouts 2 and 0 on the fp32 net, the fp16 net's int8- and
// fp16-activation paths with quad 4-bit, four-plane int8 and fp16 rows), and BLOOM's layer norms and
// ALiBi: mutations of both files of each.
TEST(LLMFuzz, EveryLinearPath) {
  std::vector<nolkfixture::DecoderConfig> configs;
  nolkfixture::DecoderConfig c = llmfiles::smallDecoder();
  c.q4_linears = true;
  configs.push_back(c);
  configs.push_back(llmfiles::smallDecoder(true));
  for (const bool q4 : {true, false}) {
    c = llmfiles::smallDecoder(true);
    c.compute_type = 2;
    c.q4_linears = q4;
    configs.push_back(c);
  }
  c = llmfiles::smallDecoder();
  c.architecture = nolkfixture::Architecture::kBloom;
  configs.push_back(c);
  for (size_t k = 0; k < configs.size(); ++k) {
    SCOPED_TRACE("decoder " + std::to_string(k));
    const nolkfixture::DecoderConfig& config = configs[k];
    const std::string model = nolkfixture::decoderModel(config);
    const std::string weights = nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config));
    nolktest::fuzz({model}, kPathInputs, 50 + static_cast<uint32_t>(k),
                   [&](const std::string& m) { buildAndStep(config, m, weights); });
    nolktest::fuzz({weights}, kPathInputs, 60 + static_cast<uint32_t>(k),
                   [&](const std::string& w) { buildAndStep(config, model, w); });
  }
}

// One built decoder given step after step of arbitrary arguments, as a careless host might: token
// counts from none to past the cache, ids outside the vocabulary, positions before the start or past
// the cache, shapes of other ranks and data sizes that do not match. Each step is refused or runs within
// the net's buffers, and the logits of a step that ran are copied out.
TEST(LLMFuzz, StepArguments) {
  for (const bool fp16 : {false, true}) {
    // A core without half-precision arithmetic refuses fp16 nets at build time.
    if (fp16 && !nolkllm::cpuHasFp16Arith()) continue;
    SCOPED_TRACE(fp16 ? "fp16 4-bit" : "fp32");
    nolkfixture::DecoderConfig config = llmfiles::smallDecoder(fp16);
    if (!fp16) config.q4_linears = true;
    NolkLLMInstance instance;
    ASSERT_EQ(llmfiles::build(instance, config, nolkfixture::decoderModel(config),
                              nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config))),
              0);
    std::mt19937 rng(fp16 ? 71 : 70);
    const auto between = [&rng](int lo, int hi) {
      return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
    };
    for (int i = 0; i < kSteps; ++i) {
      const int tokens = between(-1, config.max_seq_len + 2);
      std::vector<int> ids(static_cast<size_t>(std::max(tokens, 0)) + 1);
      for (int& id : ids) id = between(-3, config.vocab + 3);
      const int ndims = between(1, 3);
      int shape[3] = {1, tokens, 1};
      if (ndims == 1) shape[0] = tokens;
      const int data_size = between(0, 3) == 0 ? between(0, 4 * static_cast<int>(ids.size())) : 4 * std::max(tokens, 0);
      const int n_past = between(-2, config.max_seq_len + 2);
      SCOPED_TRACE(testing::Message() << "step " << i << ": " << tokens << " tokens, rank " << ndims << ", "
                                      << data_size << " bytes, n_past " << n_past);
      if (instance.setInput("input_ids", ids.data(), shape, ndims, data_size, 0, 0, false, false, n_past) != 0 ||
          instance.forward() != 0) {
        continue;
      }
      int n = 0, c = 0, h = 0, w = 0;
      if (instance.getOutputShape("logits", n, c, h, w) != 0) continue;
      const long elements = static_cast<long>(n) * c * h * w;
      if (elements <= 0 || elements > (1 << 20)) continue;
      std::vector<float> logits(static_cast<size_t>(elements));
      instance.getOutput("logits", logits.data(), 0, static_cast<int>(elements));
    }
  }
}

}  // namespace
