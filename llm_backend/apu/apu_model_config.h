// The description of an APU model: from "tavrin_mtk_llm_config.json" in the model directory when it is
// there, else from a small binary parameter file with fixed file names. File names in the JSON file are
// plain names inside the model directory; numbers from either source are checked before they size any
// buffer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "llm_backend/apu/apu_eval_params.h"

namespace qel {

// The model configuration a backend context holds (3B defaults).
struct apu_model_config {
  int32_t n_vocab_size = 100096;
  int32_t embedding_len = 4096;
  int32_t max_cache_len = 2048;
  int32_t n_head = 4;
  int32_t hidden_dim = 128;
  int32_t n_layer = 32;
  int32_t token_piece = 128;
  int32_t cache_data_size = 1;
  int32_t mask_len = 4112;
  int32_t chunk_num = 2;
  int32_t parallel_decode_type = 0;  // 0 none, 1 lookahead, 3 speculative
  float mtk_sdk_version = 0.0f;
  float output_scale = 0.0018851346f;
  float embedding_scalei = 69039.9375f;
  std::string embedding_path;
  std::string vocab_path;
  bool overture = false;  // the configuration names an overture file
};

// One "base_params" entry: the graphs and sizes for one cache length.
struct apu_base_params {
  int32_t max_cache_len = 0;
  int32_t max_rope_len = 0;
  int32_t mask_len = 0;
  int32_t prompt_piece = 0;
  int32_t decode_piece = 0;
  int32_t pd_decode_piece = 0;
  std::vector<std::string> prompt_models;
  std::vector<std::string> decode_models;
  std::vector<std::string> pd_decode_models;
  std::string overture_bin;
  int32_t overture_token_num = 0;
};

// The parameters of one model (the main model, or the draft model of speculative decoding).
struct apu_model_params {
  std::string version;
  int32_t embedding_len = 0;
  int32_t n_head = 0;
  int32_t hidden_dim = 0;
  int32_t n_layer = 0;
  int32_t cache_data_size = 0;
  float token_out_scale = 0.0f;
  float mtk_sdk_version = 0.0f;
  float embedding_scale_i = 0.0f;
  int32_t quant_index = 5;
  std::string embedding_bin;
  std::vector<std::string> share_weights_bins;
  std::map<int32_t, apu_base_params> base_params_map;  // by max_cache_len
};

// One "lora_params" entry.
struct apu_lora_params {
  std::string lora_name;
  int32_t intermediate_size = 0;
  int32_t hidden_size = 0;
  int32_t kv_cache_size = 0;
  int32_t lora_rank = 0;
  int32_t lora_input_len = 0;
  int32_t target_modules = 0;
  int32_t lora_input_size = 0;
  std::vector<std::string> prompt_models;
  std::vector<std::string> decode_models;
  std::vector<std::string> lora_weights_bins;
};

// The parsed JSON configuration; usable only when `success` is set.
struct apu_json_config {
  bool success = false;
  int32_t n_vocab_size = 0;
  std::string vocab_bin;
  int32_t chunk_num = 0;
  std::vector<int32_t> supported_parallel_decode;
  apu_model_params main_params;
  apu_model_params draft_params;
  std::map<std::string, apu_lora_params> lora_params_map;
};

// What configuration loading fills in a backend's model context.
struct apu_model_setup {
  apu_model_config config;
  apu_json_config json_config;
  apu_eval_params main_params;
  apu_eval_params draft_params;
};

extern const char kApuJsonConfigName[];

class MTKJsonConfigParser {
 public:
  static apu_json_config parseModelConfig(const std::string& path);
};

// Reads one model's keys in order; the first missing or mistyped key is logged and ends the reading,
// keeping what was read before it.
apu_model_params parse_model_params(const nlohmann::json& object, int32_t chunk_num);

// model_dir + "/" + name, for a name of a file inside the model directory (see plain_file_name). A
// refused name is logged as "Failed to parse config: <key>" and gives false.
bool model_file_path(const std::string& model_dir, const std::string& name, const char* key, std::string* path);

// 0 success, 1 failure (logged).
int load_model_config_by_bin(apu_model_config& config, const std::string& model_dir, const std::string& model_variant);
int load_model_config_by_json(apu_model_setup& setup, const std::string& model_dir, const std::string& config_file_name,
                              int32_t n_ctx, int32_t config_option);
int copy_base_params_for_ctx(apu_model_config& config, const apu_model_params& params, apu_eval_params& target,
                             const std::string& model_dir, int32_t n_ctx, int32_t chunk_num,
                             int32_t parallel_decode_type);

}  // namespace qel
