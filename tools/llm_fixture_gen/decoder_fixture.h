// A small decoder as engine files: a three-sub-graph model description (embed, decoder repeated per
// layer, head) and a weights file, from seeded random weights. Two architectures: llama (RMS norm,
// rotary positions, SwiGLU) and BLOOM (layer norm, ALiBi, GELU MLP, no rotary positions); files for an
// fp32 net or for an fp16 net on either linear path.
#pragma once

#include <string>
#include <vector>

namespace nolkfixture {

enum class Architecture { kLlama, kBloom };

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
  Architecture architecture = Architecture::kLlama;
  // The net data type the files are written for: 1 (fp32) or 2 (fp16: norm weights and rotary tables in
  // fp16, linears as `compute_type` reads them).
  int data_type = 1;
  // The fp16 net's linear path. 6 (int8 activations) reads 4-bit layouts only: layout 2, and layout 0 for
  // the lm_head, as in the fp32 net's 4-bit file; `q4_linears` is implied. 2 (fp16 activations): with
  // `q4_linears` quad-interleaved 4-bit and a four-plane int8 lm_head, else fp16 rows.
  int compute_type = 6;
  // Bytes every tensor starts past a 64-byte boundary of the weights file: 1 puts all data and scale
  // planes at odd addresses when the engine uses the file in place, as a converter that packs tensors
  // without padding would.
  int tensor_misalignment = 0;
  int embed() const { return heads * head_size; }
};

// One decoder layer; linear weights are stored as N rows of K. llama uses wg (gate) and wu (up) with
// SwiGLU; BLOOM uses wu with GELU and leaves wg empty. The norm biases are BLOOM's layer-norm shifts.
struct LayerWeights {
  std::vector<float> attn_norm, wq, wk, wv, wo, ffn_norm, wg, wu, wd;
  std::vector<float> attn_norm_bias, ffn_norm_bias;
};

// Every value exactly as the weights file holds it (fp16 tensors rounded, quantised linears dequantised).
struct DecoderWeights {
  std::vector<float> embedding;  // vocab rows of embed
  std::vector<LayerWeights> layers;
  std::vector<float> out_norm, lm_head;
  std::vector<float> out_norm_bias;       // BLOOM only
  std::vector<float> rope_cos, rope_sin;  // llama only: rope_positions rows of head_size; pair k uses column k
};

DecoderWeights makeDecoderWeights(const DecoderConfig& config);
// `layer_order` lists which layer's tensors repetition i uses (empty: in order).
std::string decoderModel(const DecoderConfig& config, const std::vector<int>& layer_order = {});
std::string decoderWeightsFile(const DecoderConfig& config, const DecoderWeights& weights);

}  // namespace nolkfixture
