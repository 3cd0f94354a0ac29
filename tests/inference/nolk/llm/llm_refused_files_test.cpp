// Model descriptions found by fuzzing that once crashed, allocated gigabytes or built in silence: each is
// refused by createNeuralNetwork with a code and an error line.
#include <gtest/gtest.h>

#include <string>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_paths.h"

namespace {

std::string stored(const std::string& name) {
  return nolktest::readSourceFile("tests/inference/nolk/llm/data/" + name);
}

TEST(LLMRefusedFiles, StoredModelsAreRefusedWithTheirReason) {
  struct Case {
    const char* file;
    bool fp16_q4;
    int code;
    const char* error;
  };
  const Case cases[] = {
      // The embedding wrote its output over its own token ids, then read the table with float bits.
      {"llm-model-embedding-output-aliases-input.pb", false, 301,
       "output [embedding] shares its memory block with input [input_ids]; the operator cannot run in place."},
      {"llm-model-repeat-count-2e9.pb", false, 300,
       "repeat count 2000000000 of graph [embed] exceeds the 1 repetitions its weights describe."},
      {"llm-model-mem-size-2pow30.llama_fp16_q4_int8.pb", true, 300, "mem_size [1073741824] of "},
  };
  for (const Case& c : cases) {
    const nolkfixture::DecoderConfig config = llmfiles::smallDecoder(c.fp16_q4);
    const std::string weights = nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config));
    NolkLLMInstance instance;
    nolktest::LogCapture log;
    EXPECT_EQ(llmfiles::build(instance, config, stored(c.file), weights), c.code) << c.file;
    EXPECT_TRUE(log.containsError(c.error)) << c.file << "\n" << log.dump();
    EXPECT_NE(llmfiles::step(instance), 0) << "nothing was built from " << c.file;
  }
}

// An empty file describes a net without sub-graphs: it builds, and its first step is refused with a
// code and an error line (the instance test goes through every call).
TEST(LLMRefusedFiles, AnEmptyModelBuildsANetWhoseStepsAreRefused) {
  const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
  const std::string weights = nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config));
  NolkLLMInstance instance;
  nolktest::LogCapture log;
  EXPECT_EQ(llmfiles::build(instance, config, "", weights), 0) << log.dump();
  EXPECT_EQ(llmfiles::step(instance), 101);
  EXPECT_TRUE(log.containsError("Input feature size = 0.")) << log.dump();
}

}  // namespace
