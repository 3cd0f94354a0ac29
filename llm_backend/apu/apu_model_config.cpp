/*
 * Fills a model configuration either from a binary parameter file or from a JSON configuration,
 * then checks the sizes with bad_geometry before any buffer is sized from them.
 * load_model_config_by_bin copies up to thirteen raw four-byte fields. load_model_config_by_json
 * parses the JSON, sets the vocabulary and parallel-decode choice, and calls
 * copy_base_params_for_ctx for the main model and, for type 3, the draft model. Every file name
 * from the JSON passes model_file_path, and the int functions return 0 on success, 1 after a
 * logged failure.
 */
#include "llm_backend/apu/apu_model_config.h"

#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_size_limits.h"
#include "llm_backend/common/file_checks.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

const char kApuJsonConfigName[] = "tavrin_mtk_llm_config.json";

namespace {

// Sizes that shape the buffers and offsets of a model. Every later size is computed in 32-bit
// arithmetic from these, so they are checked here, once, before anything is allocated.
struct ModelGeometry {
  int64_t n_vocab_size, embedding_len, n_head, hidden_dim, n_layer, cache_data_size;
  int64_t max_cache_len, token_piece, decode_piece, mask_len, data_type_size, chunk_num;
};

// The configuration key of the first value that cannot describe a model, or null.
const char* bad_geometry(const ModelGeometry& g) {
  // Keys are configuration names, so token_piece is reported as prompt_piece; the first
  // non-positive value is the one named.
  const std::pair<const char*, int64_t> positive[] = {
      {"n_vocab_size", g.n_vocab_size}, {"embedding_len", g.embedding_len},   {"n_head", g.n_head},
      {"hidden_dim", g.hidden_dim},     {"n_layer", g.n_layer},               {"cache_data_size", g.cache_data_size},
      {"max_cache_len", g.max_cache_len}, {"prompt_piece", g.token_piece},    {"decode_piece", g.decode_piece},
      {"mask_len", g.mask_len},         {"chunk_num", g.chunk_num},
  };
  for (const auto& p : positive)
    if (p.second <= 0) return p.first;
  if (g.embedding_len % 32 != 0) return "embedding_len";  // the embedding table has one scale per 32 values
  if (g.chunk_num > 2) return "chunk_num";
  // chunk_num is known positive by now, so the modulo cannot divide by zero; e.g. 28 layers split
  // into 2 chunks of 14.
  if (g.n_layer % g.chunk_num != 0) return "n_layer";
  // A single-token decode writes one mask row of max_cache_len + 1 values into mask_len bytes.
  if (g.decode_piece == 1 && g.mask_len < (g.max_cache_len + 1) * g.data_type_size) return "mask_len";
  // Each size later computed in 32 bits must fit INT32_MAX; the key names the value blamed, e.g. a
  // prompt mask of token_piece rows by max_cache_len + token_piece columns.
  const std::pair<const char*, int64_t> sizes[] = {
      {"max_cache_len", checked_product({g.n_head + 1, g.hidden_dim, g.max_cache_len, g.cache_data_size})},
      {"embedding_len", checked_product({g.embedding_len, g.n_vocab_size})},
      {"prompt_piece", checked_product({g.token_piece, g.n_vocab_size, g.data_type_size})},
      {"prompt_piece", checked_product({g.token_piece, g.max_cache_len + g.token_piece, g.data_type_size})},
      {"prompt_piece", checked_product({g.token_piece, g.embedding_len, g.data_type_size})},
      {"decode_piece", checked_product({g.decode_piece, g.n_vocab_size, g.data_type_size})},
      {"decode_piece", checked_product({g.decode_piece, g.max_cache_len + g.decode_piece, g.data_type_size})},
  };
  for (const auto& s : sizes)
    if (s.second > INT32_MAX) return s.first;
  // A head is a slice of the embedding.
  if (g.hidden_dim > g.embedding_len) return "hidden_dim";
  if (g.n_head > g.embedding_len) return "n_head";
  // K and V for each layer, each of n_head + 1 row blocks of max_cache_len positions, the rows + 1
  // blocks the cache routines address.
  const int64_t cache_bytes =
      checked_product({2 * g.n_layer, g.n_head + 1, g.hidden_dim, g.max_cache_len, g.cache_data_size});
  // A total that cache_bytes_allowed refuses is reported as a bad n_layer.
  if (!cache_bytes_allowed(g.n_layer, cache_bytes)) return "n_layer";
  return nullptr;
}

struct QuantType {
  int32_t data_type, data_type_size;
};
// By quantisation index ("Tavrin_FP" ... "Tavrin_W16A16").
constexpr QuantType kQuantTypes[8] = {{1, 2}, {1, 2}, {1, 2}, {3, 1}, {3, 1}, {2, 2}, {2, 2}, {2, 2}};

// Any other variant, including an empty one, selects the default parameter file.
const char* param_file_name(const std::string& variant) {
  if (variant == "512c") return "/llama3b_512c_model_param.bin";
  if (variant == "2048c") return "/llama3b_2048c_model_param.bin";
  return "/llama3b_model_param.bin";
}

}  // namespace

// On failure *path is left unchanged and the configuration key, not the refused name, is logged.
bool model_file_path(const std::string& model_dir, const std::string& name, const char* key, std::string* path) {
  if (!plain_file_name(name)) {
    QEL_LOGE("Failed to parse config: %s", key);
    return false;
  }
  *path = model_dir + "/" + name;
  return true;
}

int load_model_config_by_bin(apu_model_config& config, const std::string& model_dir, const std::string& model_variant) {
  // These paths are fixed names and are set even when the parameter file later fails.
  config.embedding_path = model_dir + "/3b_embedding.bin";
  config.vocab_path = model_dir + "/llama3b_10w_vocab.bin";
  std::string path = model_dir + param_file_name(model_variant);
  std::ifstream file;
  const nolkfile::Opened opened = nolkfile::open_regular("load_model_config_by_bin", log_refused, file, path);
  // Any outcome but kYes fails; only a missing file is logged here.
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing)
      QEL_LOGE("open tavrin_3b_model_param file failed, file name = %s", path.c_str());
    return 1;
  }
  file.seekg(0, std::ios::end);
  auto size = static_cast<int64_t>(file.tellg());
  // Files of 44 to 51 bytes pass: a 48-byte file copies fields 0..11 and keeps chunk_num at 2, and
  // a 44-byte one also leaves mtk_sdk_version as config had it.
  if (size <= 43) {
    QEL_LOGE("param file may error.");
    return 1;
  }
  // Twelve fields, and chunk_num when the file holds it; a field cut short by the end of the file is
  // treated as absent.
  unsigned char bytes[52] = {};
  int64_t want = size < 52 ? size : 52;
  file.seekg(0);
  // A failed read is acted on only after the fields are logged; bytes not read stay zero.
  bool read_ok = static_cast<bool>(file.read(reinterpret_cast<char*>(bytes), want));
  int fields = static_cast<int>(want / 4);
  // Copies the raw four bytes of a field in host byte order; an index at or past fields leaves
  // *out untouched.
  auto field = [&](int index, auto* out) {
    if (index < fields) std::memcpy(out, bytes + 4 * index, 4);
  };
  field(0, &config.n_vocab_size);
  field(1, &config.embedding_len);
  field(2, &config.max_cache_len);
  field(3, &config.n_head);
  field(4, &config.hidden_dim);
  field(5, &config.n_layer);
  field(6, &config.token_piece);
  field(7, &config.cache_data_size);
  field(8, &config.output_scale);
  field(9, &config.embedding_scalei);
  field(10, &config.mask_len);
  field(11, &config.mtk_sdk_version);
  config.chunk_num = 2;
  field(12, &config.chunk_num);
  QEL_LOGD("n_vocab_size = %d", config.n_vocab_size);
  QEL_LOGD("embedding_len = %d", config.embedding_len);
  QEL_LOGD("max_cache_len = %d", config.max_cache_len);
  QEL_LOGD("n_head = %d", config.n_head);
  QEL_LOGD("hidden_dim = %d", config.hidden_dim);
  QEL_LOGD("n_layer = %d", config.n_layer);
  QEL_LOGD("token_piece = %d", config.token_piece);
  QEL_LOGD("cache_data_size = %d", config.cache_data_size);
  QEL_LOGD("output_scale = %0.7f", config.output_scale);
  QEL_LOGD("embedding_scalei = %0.7f", config.embedding_scalei);
  QEL_LOGD("mask_len = %d", config.mask_len);
  QEL_LOGD("mtk_sdk_version = %0.7f", config.mtk_sdk_version);
  QEL_LOGD("chunk_num = %d", config.chunk_num);
  if (!read_ok) {
    QEL_LOGE("read tavrin_3b_model_param failed.");
    return 1;
  }
  // The evaluation keeps its default single-token decode with 2-byte elements on this route.
  apu_eval_params defaults;
  ModelGeometry g{config.n_vocab_size, config.embedding_len, config.n_head,        config.hidden_dim,
                  config.n_layer,      config.cache_data_size, config.max_cache_len, config.token_piece,
                  defaults.decode_piece, config.mask_len,     defaults.data_type_size, config.chunk_num};
  // The key is discarded here; every geometry failure gets the same message.
  if (bad_geometry(g)) {
    QEL_LOGE("param file may error.");
    return 1;
  }
  return 0;
}

// Copies the shared parameters and the base entry for n_ctx into target, resolving each file name
// against model_dir. config is written only to set overture, never cleared here, and its
// n_vocab_size must already be set because the geometry check reads it.
int copy_base_params_for_ctx(apu_model_config& config, const apu_model_params& params, apu_eval_params& target,
                             const std::string& model_dir, int32_t n_ctx, int32_t chunk_num,
                             int32_t parallel_decode_type) {
  target.embedding_len = params.embedding_len;
  target.n_head = params.n_head;
  target.hidden_dim = params.hidden_dim;
  target.n_layer = params.n_layer;
  target.cache_data_size = params.cache_data_size;
  target.output_scale = params.token_out_scale;
  target.embedding_scalei = params.embedding_scale_i;
  // An index of 8 or more leaves target's data_type and data_type_size as they were.
  if (params.quant_index < 8) {
    target.data_type = kQuantTypes[params.quant_index].data_type;
    target.data_type_size = kQuantTypes[params.quant_index].data_type_size;
  }
  auto found = params.base_params_map.find(n_ctx);
  if (found == params.base_params_map.end()) {
    QEL_LOGE("load_model_config_by_json base_params_map don't find n_ctx %d", n_ctx);
    return 1;
  }
  const apu_base_params& base = found->second;
  if (!model_file_path(model_dir, params.embedding_bin, "embedding_bin", &target.embedding_bin)) return 1;
  // An empty overture_bin leaves the overture fields of target and config untouched.
  if (!base.overture_bin.empty()) {
    config.overture = true;
    if (!model_file_path(model_dir, base.overture_bin, "overture_bin", &target.overture_bin)) return 1;
    target.overture_token_num = base.overture_token_num;
  }
  target.max_cache_len = base.max_cache_len;
  target.max_rope_len = base.max_rope_len;
  target.mask_len = base.mask_len;
  target.token_piece = base.prompt_piece;
  // Any nonzero type selects the parallel-decode piece and model list.
  bool parallel = parallel_decode_type != 0;
  target.decode_piece = parallel ? base.pd_decode_piece : base.decode_piece;
  const std::vector<std::string>& decode_models = parallel ? base.pd_decode_models : base.decode_models;
  // Checked before the lists so the loop below indexes at most halves 0 and 1.
  if (chunk_num != 1 && chunk_num != 2) {
    QEL_LOGE("load_model_config_by_json parse base don't support chunk_num %d", chunk_num);
    return 1;
  }
  // The lists were read only as far as the reading got; a list too short for the halves is an error,
  // never read past.
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"prompt_models", &base.prompt_models},
      {parallel ? "pd_decode_models" : "decode_models", &decode_models},
      {"share_weights_bins", &params.share_weights_bins},
  };
  for (const auto& l : lists) {
    if (static_cast<int32_t>(l.second->size()) < chunk_num) {
      QEL_LOGE("Failed to parse config: %s", l.first);
      return 1;
    }
  }
  for (int32_t half = 0; half < chunk_num; ++half) {
    // lists[1].first passes the key of whichever decode list was chosen, so a bad name is reported
    // under its own key.
    if (!model_file_path(model_dir, base.prompt_models[half], "prompt_models", &target.prompt_models[half]) ||
        !model_file_path(model_dir, decode_models[half], lists[1].first, &target.decode_models[half]) ||
        !model_file_path(model_dir, params.share_weights_bins[half], "share_weights_bins",
                         &target.share_weights_bins[half]))
      return 1;
  }
  QEL_LOGD("embedding_len = %d", target.embedding_len);
  QEL_LOGD("max_cache_len = %d", target.max_cache_len);
  QEL_LOGD("max_rope_len = %d", target.max_rope_len);
  QEL_LOGD("n_head = %d", target.n_head);
  QEL_LOGD("hidden_dim = %d", target.hidden_dim);
  QEL_LOGD("n_layer = %d", target.n_layer);
  QEL_LOGD("cache_data_size = %d", target.cache_data_size);
  QEL_LOGD("output_scale = %0.7f", target.output_scale);
  QEL_LOGD("embedding_scalei = %0.7f", target.embedding_scalei);
  QEL_LOGD("mask_len = %d", target.mask_len);
  QEL_LOGD("token_piece = %d", target.token_piece);
  QEL_LOGD("decode_piece = %d", target.decode_piece);
  QEL_LOGD("data_type = %d", target.data_type);
  QEL_LOGD("data_type_size = %d", target.data_type_size);
  QEL_LOGD("embedding_bin = %s", target.embedding_bin.c_str());
  QEL_LOGD("prompt_models path = %s", target.prompt_models[0].c_str());
  QEL_LOGD("decode_models path = %s", target.decode_models[0].c_str());
  QEL_LOGD("share_weights_bins path = %s", target.share_weights_bins[0].c_str());
  // The check pairs the caller's vocabulary size with this target's sizes and chunk_num.
  ModelGeometry g{config.n_vocab_size,   target.embedding_len, target.n_head,      target.hidden_dim,
                  target.n_layer,        target.cache_data_size, target.max_cache_len, target.token_piece,
                  target.decode_piece,   target.mask_len,      target.data_type_size, chunk_num};
  if (const char* key = bad_geometry(g)) {
    QEL_LOGE("Failed to parse config: %s", key);
    return 1;
  }
  return 0;
}

int load_model_config_by_json(apu_model_setup& setup, const std::string& model_dir, const std::string& config_file_name,
                              int32_t n_ctx, int32_t config_option) {
  // The parse result is stored in setup before success is checked, so a failed parse is kept there
  // too.
  setup.json_config = MTKJsonConfigParser::parseModelConfig(model_dir + "/" + config_file_name);
  const apu_json_config& json = setup.json_config;
  if (!json.success) {
    QEL_LOGE("load_model_config_by_json parseConfig failed!");
    return 1;
  }
  apu_model_config& config = setup.config;
  // Set before copy_base_params_for_ctx, whose geometry check reads config.n_vocab_size.
  config.n_vocab_size = json.n_vocab_size;
  config.chunk_num = json.chunk_num;
  config.mtk_sdk_version = json.main_params.mtk_sdk_version;
  config.parallel_decode_type = 0;
  // config_option becomes the type only when the JSON lists it as supported; otherwise it stays 0.
  for (int32_t type : json.supported_parallel_decode)
    if (type == config_option) config.parallel_decode_type = config_option;
  if (!model_file_path(model_dir, json.vocab_bin, "vocab_bin", &config.vocab_path)) return 1;
  QEL_LOGD("llm model version = %s", json.main_params.version.c_str());
  QEL_LOGD("n_vocab_size = %d", config.n_vocab_size);
  QEL_LOGD("vocab_bin = %s", json.vocab_bin.c_str());
  QEL_LOGD("chunk_num = %d", config.chunk_num);
  QEL_LOGD("mtk_sdk_version = %0.7f", config.mtk_sdk_version);
  QEL_LOGD("parallel_decode_type = %d", config.parallel_decode_type);
  QEL_LOGD("parse base eval params ------------------");
  if (copy_base_params_for_ctx(config, json.main_params, setup.main_params, model_dir, n_ctx, json.chunk_num,
                               config.parallel_decode_type) != 0)
    return 1;
  if (config.parallel_decode_type == 3) {
    QEL_LOGD("parse draft params ------------------");
    // The draft always gets type 0, so it uses decode_piece and decode_models rather than the
    // parallel ones.
    if (copy_base_params_for_ctx(config, json.draft_params, setup.draft_params, model_dir, n_ctx, json.chunk_num, 0) != 0)
      return 1;
  }
  return 0;
}

}  // namespace qel
