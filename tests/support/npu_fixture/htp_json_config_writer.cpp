/*
 * Builds the JSON model configuration for a model written by write_htp_model and writes it into a
 * folder. qcom_json_config_for fills the name lists from the model's files. qcom_json turns a
 * QcomJsonConfig into the nested dialog, engine and model object, leaving out each unset optional
 * list. write_qcom_json_config dumps it with two-space indentation.
 */
#include "tests/support/npu_fixture/htp_json_config_writer.h"

#include "tests/support/npu_fixture/fixture_files.h"

namespace npufixture {

namespace {

// Keeps everything after the last slash; with no slash rfind gives npos, npos + 1 wraps to 0, and
// the whole path is returned.
std::string file_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

QcomJsonConfig qcom_json_config_for(const HtpModelFiles& files) {
  QcomJsonConfig cfg;
  cfg.embedding_bin = file_name(files.embedding);
  cfg.params.emplace();
  cfg.ctx_bins.emplace();
  // params gets two names per part (prefill then kv) and ctx_bins one file per part, both in part
  // order.
  for (size_t k = 0; k < files.bins.size(); ++k) {
    cfg.params->push_back(files.prefill_names[k]);
    cfg.params->push_back(files.kv_names[k]);
    cfg.ctx_bins->push_back(file_name(files.bins[k]));
  }
  return cfg;
}

nlohmann::json qcom_json(const QcomJsonConfig& cfg) {
  nlohmann::json tokenizer = {{"path", cfg.tokenizer_path}};
  if (cfg.added_tokens) tokenizer["added_tokens"] = *cfg.added_tokens;
  nlohmann::json binary = nlohmann::json::object();
  if (cfg.ctx_bins) binary["ctx-bins"] = *cfg.ctx_bins;
  nlohmann::json model = {{"binary", binary}};
  if (cfg.params) model["params"] = *cfg.params;
  return {{"config_name", cfg.config_name},
          {"dialog",
           {{"root-dir", cfg.root_dir},
            {"tokenizer", tokenizer},
            {"engine", {{"embedding-bin", cfg.embedding_bin}, {"model", model}}}}}};
}

std::string write_qcom_json_config(const std::string& dir, const nlohmann::json& config, const std::string& trailer) {
  std::string path = dir + "/tavrin_qcom_llm_config.json";
  // The trailer follows the newline after the JSON text.
  write_file(path, config.dump(2) + "\n" + trailer);
  return path;
}

}  // namespace npufixture
