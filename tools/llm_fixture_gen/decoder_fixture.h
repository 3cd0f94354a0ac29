// A small llama-style decoder as engine files: a three-sub-graph model description (embed, decoder
// repeated per layer, head) and a weights file, from seeded random weights.
#pragma once

#include <string>
#include <vector>

namespace nolkfixture {

struct DecoderConfig {
  int vocab = 256;
  int heads = 4;
  int head_size = 64;
  int ffn = 512;
  int layers = 2;
  int max_seq_len = 64;
  int rope_positions = 128;  // the tables cover the trained context, longer than the engine's cache
  float eps = 1e-5f;
  double rope_base = 10000.0;
  unsigned seed = 1;
  // Linear weights as 4-bit blocks of 32 with fp16 scales (layout 2) instead of fp32.
  bool q4_linears = false;
  int embed() const { return heads * head_size; }
};

// One decoder layer; linear weights are stored as N rows of K.
struct LayerWeights {
  std::vector<float> attn_norm, wq, wk, wv, wo, ffn_norm, wg, wu, wd;
};

// Every value exactly as the weights file holds it (the fp16 embedding rounded, 4-bit linears dequantised).
struct DecoderWeights {
  std::vector<float> embedding;  // vocab rows of embed
  std::vector<LayerWeights> layers;
  std::vector<float> out_norm, lm_head;
  std::vector<float> rope_cos, rope_sin;  // rope_positions rows of head_size; pair k uses column k
};

DecoderWeights makeDecoderWeights(const DecoderConfig& config);
// `layer_order` lists which layer's tensors repetition i uses (empty: in order).
std::string decoderModel(const DecoderConfig& config, const std::vector<int>& layer_order = {});
std::string decoderWeightsFile(const DecoderConfig& config, const DecoderWeights& weights);

}  // namespace nolkfixture
