// Mutations of the small decoder's model description and weights file through the exported instance:
// no input may crash, trip a sanitizer or take seconds, and every refused build logs an error. Runs in
// the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kInputs = 1000;
constexpr int kPathInputs = 200;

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
  nolktest::fuzz({nolkfixture::decoderModel(config)}, kInputs, 43,
                 [&](const std::string& model) { buildAndStep(config, model, weights); });
}

TEST(LLMFuzz, WeightsFiles) {
  const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
  const std::string model = nolkfixture::decoderModel(config);
  nolktest::fuzz({nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config))}, kInputs, 44,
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

}  // namespace
