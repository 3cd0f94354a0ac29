// The decoder maths in double, written from the models' definitions and sharing no code with the engine:
// a reference for the decoder fixture's logits. llama: RMS norm, rotary positions, SwiGLU. BLOOM: layer
// norm, ALiBi, GELU (erf form) MLP.
#pragma once

#include <vector>

#include "tools/llm_fixture_gen/decoder_fixture.h"

namespace nolktest {

class ReferenceDecoder {
 public:
  ReferenceDecoder(const nolkfixture::DecoderConfig& config, const nolkfixture::DecoderWeights& weights);

  // Runs `ids` at positions n_past.. (the caches keep positions below n_past) and returns the logits of
  // every token, vocab values per token.
  std::vector<double> step(const std::vector<int>& ids, int n_past);

 private:
  nolkfixture::DecoderConfig config_;
  const nolkfixture::DecoderWeights& weights_;
  std::vector<std::vector<double>> k_cache_, v_cache_;  // per layer: max_seq_len rows of heads * head_size
};

}  // namespace nolktest
