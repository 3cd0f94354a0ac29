// The parameters every evaluation strategy of the 3B backend is initialised with. The 3B context holds
// two of them (main model and draft model), filled from the model configuration; the defaults below are
// what a record holds before that.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

struct apu_eval_params {
  int32_t pos = 0;  // positions already in the KV cache
  int32_t embedding_len = 4096;
  int32_t n_head = 32;
  int32_t hidden_dim = 128;
  int32_t n_layer = 32;
  int32_t cache_data_size = 2;
  float output_scale = 0.0014282279f;
  float embedding_scalei = 61679.06f;
  int32_t kv_offset = 0;  // running byte offset of the graphs' view of every cache row
  int32_t max_cache_len = 2048;
  int32_t max_rope_len = 2048;
  int32_t mask_len = 2064;  // bytes of the decode mask when decode_piece is 1
  int32_t token_piece = 128;  // prefill chunk length
  int32_t decode_piece = 1;   // tokens per decode step
  int32_t data_type = 1;      // 1 fp16, 2 int16, 3 8-bit
  int32_t data_type_size = 2;
  std::string overture_bin;
  int32_t overture_token_num = 0;
  int32_t overture_layer_bytes = 0;
  std::string prompt_models[2];
  std::string decode_models[2];
  std::string share_weights_bins[2];
  std::string embedding_bin;
};

}  // namespace qel
