// The HTP model configuration file "tavrin_qcom_llm_config.json": its record and its reader. Every key
// is type-checked before it is read, so a file of any content gives a logged failure, never an
// exception. File names in the file are plain names inside the model directory.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Name of the configuration file inside the model directory.
constexpr const char* kQcomConfigFileName = "tavrin_qcom_llm_config.json";

struct qcom_model_config {
  bool success = false;  // false until every required key was read
  std::string config_name;
  std::string root_dir;
  std::string tokenizer_path;  // vocabulary file name
  std::string embedding_bin;   // embedding table file name
  std::vector<std::string> added_tokens;
  std::string param_files;  // "params" joined by ", "
  std::string bin_files;    // "ctx-bins" joined by ", "
};

class QCOMJsonConfigParser {
 public:
  // Reads the file at `path`; the record's `success` tells whether it holds a whole configuration.
  static qcom_model_config parseModelConfig(const std::string& path);
};

}  // namespace qel
