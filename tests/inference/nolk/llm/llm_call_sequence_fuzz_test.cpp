// Seeded call sequences on the small decoder, as a host app makes them (see call_sequence.h): LLM steps
// of any shape, position and step values mixed with the classic four-size setInput, some with an
// allocation made to fail. Runs in the sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/fuzz/call_sequence.h"
#include "tests/support/test_paths.h"

namespace {

constexpr int kDecoderSequences = 50;

TEST(CallSequenceFuzz, Decoder) {
  const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
  // Written once: a build with a failing allocation must meet only the engine's own allocations.
  const std::string model = nolktest::writeScratchFile("sequence_model.pb", nolkfixture::decoderModel(config));
  const std::string weights = nolktest::writeScratchFile(
      "sequence_weights.bin", nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config)));
  nolktest::SequenceNet net;
  net.build = [&](NolkLLMInstance& instance) { return llmfiles::buildFromFiles(instance, config, model, weights); };
  net.inputs = {"input_ids"};
  net.outputs = {"logits"};
  net.llm = true;
  net.vocab = config.vocab;
  net.max_seq_len = config.max_seq_len;
  nolktest::fuzzCallSequences(net, kDecoderSequences, 90);
}

}  // namespace
