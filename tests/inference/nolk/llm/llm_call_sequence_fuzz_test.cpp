// Seeded call sequences on the small decoder, as a host app makes them (see call_sequence.h): LLM steps
// of any shape, position and step values mixed with the classic four-size setInput. Runs in the
// sanitizer pass (label "fuzz").
#include <gtest/gtest.h>

#include "tests/inference/nolk/llm/decoder_files.h"
#include "tests/support/fuzz/call_sequence.h"

namespace {

constexpr int kDecoderSequences = 50;

TEST(CallSequenceFuzz, Decoder) {
  const nolkfixture::DecoderConfig config = llmfiles::smallDecoder();
  const std::string model = nolkfixture::decoderModel(config);
  const std::string weights = nolkfixture::decoderWeightsFile(config, nolkfixture::makeDecoderWeights(config));
  nolktest::SequenceNet net;
  net.build = [&](NolkLLMInstance& instance) { return llmfiles::build(instance, config, model, weights); };
  net.inputs = {"input_ids"};
  net.outputs = {"logits"};
  net.llm = true;
  net.vocab = config.vocab;
  net.max_seq_len = config.max_seq_len;
  nolktest::fuzzCallSequences(net, kDecoderSequences, 90);
}

}  // namespace
