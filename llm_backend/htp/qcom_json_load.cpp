/*
 * Loads the 3B model from the JSON configuration the context names. It parses the file, opens the
 * tokenizer with the file's added tokens, then starts from the built-in context configuration and
 * swaps in the file's parameter, binary and embedding paths.
 */
#include "llm_backend/htp/qcom_json_load.h"

#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/htp_3b_backend.h"
#include "llm_backend/htp/qcom_json_config.h"

namespace qel {

int load_model_config_by_json(htp_3b_llm_context& ctx, const std::string& model_dir, const llm_params_record& record) {
  static const char* kOp = "load_model_config_by_json";
  const qcom_model_config config = QCOMJsonConfigParser::parseModelConfig(model_dir + "/" + ctx.config_file_name);
  if (!config.success) {
    QEL_LOGE("load_model_config_by_json parseConfig failed!");
    return 1;
  }
  // Only the tokens the file lists are added; the built-in role tags are not.
  if (!open_htp_tokenizer(ctx, model_dir + "/" + config.tokenizer_path, config.added_tokens, kOp)) return 1;
  llama_context_config cfg = htp_builtin_context_config(record);
  // These pointers point into `config`, so they stay valid only until this function returns.
  cfg.param_files = config.param_files.c_str();
  cfg.bin_files = config.bin_files.c_str();
  cfg.embedding_table = config.embedding_bin.c_str();
  return load_3b_model(ctx, record, cfg, kOp);
}

}  // namespace qel
