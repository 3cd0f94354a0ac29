// The small decoder the refused-file and fuzz tests start from, and a build of it from bytes through
// the exported instance.
#pragma once

#include <string>

#include "nolk_instance.h"
#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace llmfiles {

// The decoder the stored mutated models were written from (one layer, embedding 64, vocabulary 64,
// sequences of up to 16 tokens), as an fp32 net or as an fp16 net on the 4-bit int8-activation path.
nolkfixture::DecoderConfig smallDecoder(bool fp16_q4 = false);

// Writes the two files and builds them; returns createNeuralNetwork's code.
int build(NolkLLMInstance& instance, const nolkfixture::DecoderConfig& config, const std::string& model,
          const std::string& weights);
// Builds from files already written, allocating nothing itself (for tests that make the build's
// allocations fail); returns createNeuralNetwork's code.
int buildFromFiles(NolkLLMInstance& instance, const nolkfixture::DecoderConfig& config,
                   const std::string& model_path, const std::string& weights_path);

// One step of two tokens (setInput, then forward when it succeeded); the first failing code, or 0.
int step(NolkLLMInstance& instance);

}  // namespace llmfiles
