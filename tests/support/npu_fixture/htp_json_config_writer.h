// Fixture kit, HTP side: writes the JSON model configuration "tavrin_qcom_llm_config.json". A list left
// unset is omitted from the file; the JSON value can be edited before writing to make broken files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/npu_fixture/htp_model_writer.h"

namespace npufixture {

struct QcomJsonConfig {
  std::string config_name = "fixture";
  std::string root_dir = ".";
  std::string tokenizer_path = "vocab.bin";
  std::string embedding_bin = "embedding.bin";
  std::optional<std::vector<std::string>> added_tokens, params, ctx_bins;
};

// The configuration of a model written by write_htp_model: per part its prefill and kv graph
// descriptions, its serialized file, and the embedding table, all as names inside the model folder.
QcomJsonConfig qcom_json_config_for(const HtpModelFiles& files);

nlohmann::json qcom_json(const QcomJsonConfig& cfg);
// Writes `config` as "tavrin_qcom_llm_config.json" into `dir` (plus `trailer` after it, for damaged
// files) and returns the file's path.
std::string write_qcom_json_config(const std::string& dir, const nlohmann::json& config,
                                   const std::string& trailer = "");

}  // namespace npufixture
