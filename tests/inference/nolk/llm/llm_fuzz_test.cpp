// Mutations of the small decoder's model description and weights file through the exported instance:
// no input may crash, trip a sanitizer or take seconds, and every refused build logs an error. Runs in
// the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/fuzz/mutator.h"
#include "tests/support/log_capture.h"

namespace {

constexpr int kInputs = 1000;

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

}  // namespace
