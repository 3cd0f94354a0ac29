/*
 * Copies a fixture model's numbers into evaluation parameters, fixing cache and activation
 * elements at 2 bytes and taking only the first graph part's prompt, decode and weight files.
 */
#include "tests/llm_backend/apu_eval/fixture_params.h"

namespace apuevaltest {

qel::apu_eval_params fixture_params(const npufixture::ApuModelConfig& cfg, const npufixture::ApuModelFiles& files) {
  qel::apu_eval_params p;
  p.embedding_len = cfg.E;
  p.n_head = cfg.H;
  p.hidden_dim = cfg.hd;
  p.n_layer = cfg.layers;
  p.cache_data_size = 2;
  p.output_scale = cfg.output_scale;
  p.embedding_scalei = cfg.embedding_scale;
  p.max_cache_len = cfg.ML;
  p.max_rope_len = cfg.ML;
  // For ML 64 this gives 130, the same as the JSON entry's mask_len.
  p.mask_len = (cfg.ML + 1) * 2;
  p.token_piece = cfg.prompt_rows;
  p.decode_piece = cfg.decode_rows;
  p.data_type = cfg.data_type;
  p.data_type_size = 2;
  p.prompt_models[0] = files.prompt_graphs[0];
  p.decode_models[0] = files.decode_graphs[0];
  p.share_weights_bins[0] = files.weights[0];
  p.embedding_bin = files.embedding;
  return p;
}

}  // namespace apuevaltest
