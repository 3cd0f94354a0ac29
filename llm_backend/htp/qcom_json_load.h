// The 3B model set-up from "tavrin_qcom_llm_config.json": the tokenizer, the cache and the model
// context built from the file lists the configuration names.
#pragma once

#include <string>

#include "llm_backend/common/llm_params_record.h"
#include "llm_backend/htp/htp_backend_context.h"

namespace qel {

// Reads the configuration file of `ctx` in `model_dir` and loads the model it describes: 0 ok, 1 when
// the file cannot be read or parsed or the model fails to load (never the built-in configuration).
int load_model_config_by_json(htp_3b_llm_context& ctx, const std::string& model_dir, const llm_params_record& record);

}  // namespace qel
