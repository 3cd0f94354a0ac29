// Reading of "tavrin_qcom_llm_config.json" with exceptions off and comments refused. Keys are read in a
// fixed order and the first missing or mistyped one is named in the log.
#include "llm_backend/htp/qcom_json_config.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/file/open_file.h"
#include "base/utils/json_teardown.h"
#include "llm_backend/common/file_checks.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {

using nlohmann::json;

constexpr const char* kListSeparator = ", ";

// Reads with stdio rather than a file stream: a stream throws when a read fails (a folder opens but
// cannot be read), and this reader never throws.
bool read_all(std::FILE* file, std::string* text) {
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, n);
  return !std::ferror(file);
}

bool failed(const char* key) {
  QEL_LOGE("Failed to parse config: %s", key);
  return false;
}

// The value under `key` when `object` has it with the type `is_type` accepts; else logs the key.
template <typename IsType>
const json* require(const json& object, const char* key, IsType is_type) {
  auto it = object.find(key);
  if (it == object.end() || !is_type(*it)) {
    failed(key);
    return nullptr;
  }
  return &*it;
}

const json* require_object(const json& object, const char* key) {
  return require(object, key, [](const json& v) { return v.is_object(); });
}

// A plain file name inside the model directory, without the list separator (the joined lists are split
// at ", " again, which would turn one name into two).
bool plain_name(const std::string& name) {
  return plain_file_name(name) && name.find(kListSeparator) == std::string::npos;
}

bool require_string(const json& object, const char* key, std::string* out) {
  const json* v = require(object, key, [](const json& x) { return x.is_string(); });
  if (!v) return false;
  *out = v->get<std::string>();
  return true;
}

bool require_file_name(const json& object, const char* key, std::string* out) {
  return require_string(object, key, out) && (plain_name(*out) || failed(key));
}

// An optional array of strings: missing or null is empty; any other non-array value, or an element
// that is not a string, fails. With `file_names`, every element must be a plain file name.
bool optional_strings(const json& object, const char* key, bool file_names, std::vector<std::string>* out) {
  out->clear();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_array()) return failed(key);
  for (size_t i = 0; i < it->size(); ++i) {
    const json& element = (*it)[i];
    if (!element.is_string()) {
      QEL_LOGE("Failed to parse config: %s[%zu] is not a string", key, i);
      return false;
    }
    out->push_back(element.get<std::string>());
    if (file_names && !plain_name(out->back())) {
      QEL_LOGE("Failed to parse config: %s[%zu] is not a file name in the model directory", key, i);
      return false;
    }
  }
  return true;
}

std::string join(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += kListSeparator;
    list += name;
  }
  return list;
}

// Reads the keys in file order; stops at the first one that is missing or mistyped.
bool read_config(const json& root, qcom_model_config* c) {
  if (!require_string(root, "config_name", &c->config_name)) return false;
  const json* dialog = require_object(root, "dialog");
  if (!dialog || !require_string(*dialog, "root-dir", &c->root_dir)) return false;
  const json* tokenizer = require_object(*dialog, "tokenizer");
  if (!tokenizer || !require_file_name(*tokenizer, "path", &c->tokenizer_path) ||
      !optional_strings(*tokenizer, "added_tokens", false, &c->added_tokens))
    return false;
  const json* engine = require_object(*dialog, "engine");
  if (!engine || !require_file_name(*engine, "embedding-bin", &c->embedding_bin)) return false;
  const json* model = require_object(*engine, "model");
  std::vector<std::string> params, bins;
  if (!model || !optional_strings(*model, "params", true, &params)) return false;
  const json* binary = require_object(*model, "binary");
  if (!binary || !optional_strings(*binary, "ctx-bins", true, &bins)) return false;
  c->param_files = join(params);
  c->bin_files = join(bins);
  return true;
}

}  // namespace

qcom_model_config QCOMJsonConfigParser::parseModelConfig(const std::string& path) {
  qcom_model_config c;
  std::FILE* file;
  const nolkfile::Opened opened = nolkfile::open_regular("parseModelConfig", log_refused, &file, path);
  if (opened != nolkfile::Opened::kYes) {
    if (opened == nolkfile::Opened::kMissing)
      QEL_LOGE("QCOMJsonConfigParser::parseModelConfig() config file %s open failed!", path.c_str());
    return c;
  }
  std::string text;
  bool read = false;
  try {
    read = read_all(file, &text);
  } catch (...) {
    std::fclose(file);  // memory ran out while reading: the file is closed all the same
    throw;
  }
  std::fclose(file);
  json root;
  const nolkjson::Teardown teardown{root};
  if (!read || nolkjson::parse(text, &root) != nolkjson::Parsed::kOk) {
    QEL_LOGE("QCOMJsonConfigParser::parseModelConfig() json file parse failed!");
    return c;
  }
  c.success = read_config(root, &c);
  return c;
}

}  // namespace qel
