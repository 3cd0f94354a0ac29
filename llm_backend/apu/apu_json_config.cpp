// Reading of "tavrin_mtk_llm_config.json". Every value's type is tested before it is read, so a file of
// any content gives a logged failure, never an exception.
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file/open_file.h"
#include "base/utils/json_teardown.h"
#include "llm_backend/apu/apu_model_config.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {

using nlohmann::json;

// The value under `key`, or null when `object` is not an object or lacks the key.
const json* member(const json& object, const char* key) {
  // Returns null for any value that is not an object, so a caller can walk into an absent or
  // mistyped section without checking its type first.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool get_int(const json& object, const char* key, int32_t* out) {
  const json* v = member(object, key);
  if (!v || !v->is_number_integer()) return false;
  // The value is range-checked before it is narrowed. A value such as 3000000000 fails, and *out
  // then keeps the value it had.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > INT32_MAX) return false;
  } else if (v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX) {
    return false;
  }
  *out = v->get<int32_t>();
  return true;
}

// Only numbers written with a fraction or an exponent are floating-point values.
bool get_float(const json& object, const char* key, float* out) {
  const json* v = member(object, key);
  // A key written as 1 is refused as missing, while 1.0 is read.
  if (!v || !v->is_number_float()) return false;
  *out = static_cast<float>(v->get<double>());
  return true;
}

bool get_string(const json& object, const char* key, std::string* out) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool get_strings(const json& object, const char* key, std::vector<std::string>* out) {
  const json* v = member(object, key);
  if (!v || !v->is_array()) return false;
  std::vector<std::string> list;
  // The list is all or nothing: one element that is not a string fails the whole key and leaves
  // *out unchanged.
  for (const json& e : *v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  *out = std::move(list);
  return true;
}

bool missing(const char* key) {
  // Always false, so a failed require both logs its key and stops the && or || chain it sits in.
  QEL_LOGE("Failed to parse config: %s", key);
  return false;
}

template <typename T, typename Getter>
bool require(Getter get, const json& object, const char* key, T* out) {
  // The getter is tried first; the key is logged only when that read fails.
  return get(object, key, out) || missing(key);
}

bool require_int(const json& o, const char* key, int32_t* out) { return require(get_int, o, key, out); }
bool require_float(const json& o, const char* key, float* out) { return require(get_float, o, key, out); }
bool require_string(const json& o, const char* key, std::string* out) { return require(get_string, o, key, out); }
bool require_strings(const json& o, const char* key, std::vector<std::string>* out) {
  return require(get_strings, o, key, out);
}

constexpr const char* kQuantPrecisions[8] = {"Tavrin_FP",   "Tavrin_W4",    "Tavrin_W8",    "Tavrin_W4A8",
                                             "Tavrin_W8A8", "Tavrin_W4A16", "Tavrin_W8A16", "Tavrin_W16A16"};

// An index into kQuantPrecisions; an absent, mistyped or unknown name gives 5.
int32_t quant_index(const json& object) {
  std::string name;
  if (get_string(object, "quant_precision", &name))
    for (int32_t i = 0; i < 8; ++i)
      if (name == kQuantPrecisions[i]) return i;
  return 5;
}

// A list of one graph or file per model half.
bool base_list(const json& entry, const char* key, int32_t cache_len, int32_t chunk_num, std::vector<std::string>* out) {
  if (!require_strings(entry, key, out)) return false;
  // Each list needs exactly one entry per chunk; the error line also names the max_cache_len of
  // the entry.
  if (static_cast<int64_t>(out->size()) == chunk_num) return true;
  QEL_LOGE("MTKJsonConfigParser::parseModelConfig() cache_len %d %s num is %ld, but need %d", cache_len, key,
           static_cast<long>(out->size()), chunk_num);
  return false;
}

bool parse_base_params(const json& entry, int32_t chunk_num, apu_base_params* b) {
  if (!require_int(entry, "max_cache_len", &b->max_cache_len) || !require_int(entry, "max_rope_len", &b->max_rope_len) ||
      !require_int(entry, "mask_len", &b->mask_len) || !require_int(entry, "prompt_piece", &b->prompt_piece) ||
      !require_int(entry, "decode_piece", &b->decode_piece))
    return false;
  // pd_decode_piece is optional; when it is absent or invalid the field keeps its default.
  get_int(entry, "pd_decode_piece", &b->pd_decode_piece);
  if (!base_list(entry, "prompt_models", b->max_cache_len, chunk_num, &b->prompt_models) ||
      !base_list(entry, "decode_models", b->max_cache_len, chunk_num, &b->decode_models))
    return false;
  // pd_decode_models is checked only when the key is present, but once present it must be a valid
  // list of chunk_num strings.
  if (member(entry, "pd_decode_models") &&
      !base_list(entry, "pd_decode_models", b->max_cache_len, chunk_num, &b->pd_decode_models))
    return false;
  std::string overture;
  int32_t overture_tokens = 0;
  // The overture is taken only when both its file and its token count read correctly; otherwise
  // neither field is set.
  if (get_string(entry, "overture_bin", &overture) && get_int(entry, "overture_token_num", &overture_tokens)) {
    b->overture_bin = overture;
    b->overture_token_num = overture_tokens;
  }
  return true;
}

bool lora_list(const json& entry, const char* key, const std::string& name, int32_t chunk_num,
               std::vector<std::string>* out) {
  if (!require_strings(entry, key, out)) return false;
  if (static_cast<int64_t>(out->size()) == chunk_num) return true;
  QEL_LOGE("MTKJsonConfigParser::parseModelConfig() lora_name %s %s num is %ld, but need %d", name.c_str(), key,
           static_cast<long>(out->size()), chunk_num);
  return false;
}

bool parse_lora_params(const json& entry, int32_t chunk_num, apu_lora_params* l) {
  // Stops at the first missing or mistyped field. The fields read before it stay filled, but the
  // caller discards the entry on false.
  return require_string(entry, "lora_name", &l->lora_name) &&
         require_int(entry, "intermediate_size", &l->intermediate_size) &&
         require_int(entry, "hidden_size", &l->hidden_size) && require_int(entry, "kv_cache_size", &l->kv_cache_size) &&
         require_int(entry, "lora_rank", &l->lora_rank) && require_int(entry, "lora_input_len", &l->lora_input_len) &&
         require_int(entry, "target_modules", &l->target_modules) &&
         require_int(entry, "lora_input_size", &l->lora_input_size) &&
         lora_list(entry, "prompt_models", l->lora_name, chunk_num, &l->prompt_models) &&
         lora_list(entry, "decode_models", l->lora_name, chunk_num, &l->decode_models) &&
         lora_list(entry, "lora_weights_bins", l->lora_name, chunk_num, &l->lora_weights_bins);
}

}  // namespace

apu_model_params parse_model_params(const json& object, int32_t chunk_num) {
  apu_model_params p;
  // On the first failure the fields read so far are returned and the rest keep their defaults.
  if (!require_string(object, "version", &p.version) || !require_int(object, "embedding_len", &p.embedding_len) ||
      !require_int(object, "n_head", &p.n_head) || !require_int(object, "hidden_dim", &p.hidden_dim) ||
      !require_int(object, "n_layer", &p.n_layer) || !require_int(object, "cache_data_size", &p.cache_data_size) ||
      !require_float(object, "token_out_scale", &p.token_out_scale))
    return p;
  get_float(object, "mtk_sdk_version", &p.mtk_sdk_version);
  if (!require_float(object, "embedding_scale_i", &p.embedding_scale_i)) return p;
  p.quant_index = quant_index(object);
  if (!require_string(object, "embedding_bin", &p.embedding_bin)) return p;
  std::vector<std::string> weights;
  if (!require_strings(object, "share_weights_bins", &weights)) return p;
  // There must be exactly one shared-weights file per chunk.
  if (static_cast<int64_t>(weights.size()) != chunk_num) {
    QEL_LOGE("MTKJsonConfigParser::parseModelConfig() share_weights_bins num is %ld, but need %d",
             static_cast<long>(weights.size()), chunk_num);
    return p;
  }
  p.share_weights_bins = std::move(weights);
  const json* bases = member(object, "base_params");
  if (!bases || !bases->is_array()) {
    missing("base_params");
    return p;
  }
  // A bad entry ends the loop, and the entries already stored are kept.
  for (const json& entry : *bases) {
    apu_base_params b;
    if (!parse_base_params(entry, chunk_num, &b)) return p;
    // Entries are keyed by max_cache_len, so a later entry with the same length replaces an
    // earlier one.
    p.base_params_map[b.max_cache_len] = std::move(b);
  }
  return p;
}

apu_json_config MTKJsonConfigParser::parseModelConfig(const std::string& path) {
  apu_json_config c;
  std::ifstream in;
  const nolkfile::Opened opened =
      nolkfile::open_regular("MTKJsonConfigParser::parseModelConfig", log_refused, in, path, std::ios::in);
  // An unreadable file returns a config whose success flag is still unset.
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing)
      QEL_LOGE("MTKJsonConfigParser::parseModelConfig() config file %s open failed!", path.c_str());
    return c;
  }
  json root;
  const nolkjson::Teardown teardown{root};
  // Parse errors come back as a status rather than as an exception.
  if (nolkjson::parse(in, &root) != nolkjson::Parsed::kOk) {
    QEL_LOGE("MTKJsonConfigParser::parseModelConfig() json file parse failed!");
    return c;
  }
  const json* llm = member(root, "llm_model");
  if (!llm || !llm->is_object()) {
    missing("llm_model");
    return c;
  }
  // The three top-level values are required; chunk_num then sets the list lengths every model
  // section must have.
  if (!require_int(*llm, "n_vocab_size", &c.n_vocab_size) || !require_string(*llm, "vocab_bin", &c.vocab_bin) ||
      !require_int(*llm, "chunk_num", &c.chunk_num))
    return c;
  // parse_model_params reports no failure to this caller, so a bad main section is only logged and
  // does not stop success from being set.
  c.main_params = parse_model_params(*llm, c.chunk_num);
  const json* supported = member(*llm, "supported_parallel_decode");
  if (supported && supported->is_array()) {
    // Lookahead is recorded as 1 and speculative as 3; other entries are skipped. Without
    // draft_params the draft is parsed from a null value and fails at its first required key, with
    // a log line.
    for (const json& type : *supported) {
      if (type == "lookahead") {
        c.supported_parallel_decode.push_back(1);
      } else if (type == "speculative") {
        c.supported_parallel_decode.push_back(3);
        const json* draft = member(*llm, "draft_params");
        c.draft_params = parse_model_params(draft ? *draft : json(), c.chunk_num);
      }
    }
  }
  const json* loras = member(*llm, "lora_params");
  if (loras && loras->is_array()) {
    // The first bad LoRA entry returns with success unset. Entries are keyed by lora_name, so a
    // duplicate name replaces the earlier entry.
    for (const json& entry : *loras) {
      apu_lora_params l;
      if (!parse_lora_params(entry, c.chunk_num, &l)) return c;
      c.lora_params_map[l.lora_name] = std::move(l);
    }
  }
  // Success is set only here, after every required part has been read.
  c.success = true;
  return c;
}

}  // namespace qel
