/*
 * Implements the 3B variant of the HTP backend on top of HTPBackendBase. configure builds the
 * parameter record, initialise builds a fresh context from it and hands it to the base, and the
 * LoRA entry points apply adapter files to the loaded model. The model configuration comes from
 * the folder's JSON file when it opens, otherwise from load_model_config. The shown path,
 * load_model_config, ends in load_3b_model, which also writes the context length and the output
 * reserve to the process-wide atomics. prompt_limit, output_limit and on_prompt_clipped work from
 * those atomics. initialise needs configure to have run first.
 */
#include "llm_backend/htp/htp_3b_backend.h"

#include <chrono>
#include <filesystem>

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/htp_env.h"
#include "llm_backend/htp/npu_network_api.h"
#include "llm_backend/htp/qcom_json_load.h"

namespace qel {

// These hold until a model load sets them: a 1024-token context with 300 tokens kept for the
// answer.
std::atomic<int32_t> htp_3b_context_length{1024};
std::atomic<int32_t> htp_3b_output_reserve{300};
std::atomic<int32_t> htp_3b_max_output_len{300};

namespace {

const HTPBackendBase::Variant kVariant3B = {"htp_3b_model_eval", " [|AI|]:", ANDROID_LOG_VERBOSE,
                                            "reset llm status with new param"};
constexpr char kDefaultLora[] = "deafult_lora";

using steady = std::chrono::steady_clock;

}  // namespace

LLMBackend* HTP3BBackendCreator::create() const { return new_backend<HTP3BBackend>(); }

HTP3BBackend::HTP3BBackend() : HTPBackendBase(kVariant3B) { QEL_LOGI("llm qcom htp sdk version_1.0.0.0"); }

void HTP3BBackend::configure(const llm_params& params) {
  log_level_set(1);
  nolk_npu_debug_level(1);
  std::unique_ptr<llm_params_record> record = new_params_record(params, kHtpRecordFields);
  // The paths are chosen from the new record's platform before the record replaces any earlier one
  // in params_.
  select_qnn_paths_by_soc(record->platform);
  params_ = std::move(record);
}

int load_3b_model(htp_3b_llm_context& ctx, const llm_params_record& record, const llama_context_config& cfg,
                  const char* op) {
  ctx.n_ctx = record.n_ctx;
  // The atomics are written before the model loads, so a failing load still leaves the new lengths
  // in place.
  htp_3b_context_length = record.n_ctx;
  htp_3b_output_reserve = record.max_output_tokens;
  QEL_LOGD("%s: n_vocab: %d, n_ctx: %d", op, ctx.n_vocab, ctx.n_ctx);
  ctx.cache = std::make_unique<kv_cache>();
  preset_htp_kv_cache(*ctx.cache, 4, 512, static_cast<int32_t>(cfg.n_threads));
  if (create_and_load_model(ctx, cfg, "htp_3b_load_model") != 0) return 1;
  QEL_LOGD("%s: model loaded", op);
  return 0;
}

int load_model_config(htp_3b_llm_context& ctx, const std::string& model_dir, const llm_params_record& record) {
  static const char* kOp = "load_model_config";
  // The tokenizer opens first, and without it the model is not loaded.
  if (!open_htp_tokenizer(ctx, model_dir + "/llama-vocab-10w.bin", htp_role_tags(), kOp)) return 1;
  return load_3b_model(ctx, record, htp_builtin_context_config(record), kOp);
}

int HTP3BBackend::initialise() {
  QEL_LOGD("%s: start init", "init");
  if (!params_) {
    QEL_LOGE("%s: no parameters, config first", "init");
    return LLM_FAILURE;
  }
  // A second init replaces the first: its model and environment use go first.
  drop_earlier_init();
  auto ctx = std::make_unique<htp_3b_llm_context>();
  ctx->first_eval_done = 0;
  ctx->platform = params_->platform;
  // On this and every later failure the unique_ptr frees the new context and nothing is adopted,
  // while the earlier init is already gone.
  if (!start_env()) return LLM_FAILURE;

  const std::string& dir = params_->model_dir;
  const nolkfile::Opened opened = input_file_opens("init", dir + "/" + ctx->config_file_name);
  // A file that memory ran short to open is not a missing one: the bin configuration is not its stand-in.
  if (opened == nolkfile::Opened::kNoMemory) return LLM_FAILURE;
  // Any other refusal counts as absent and selects the built-in configuration.
  ctx->config_file_present = opened == nolkfile::Opened::kYes;
  int loaded;
  if (ctx->config_file_present) {
    loaded = load_model_config_by_json(*ctx, dir, *params_);
    QEL_LOGI("load model config by json file");
  } else {
    loaded = load_model_config(*ctx, dir, *params_);
    QEL_LOGI("load model config by bin file");
  }
  if (loaded != 0) {
    QEL_LOGE("HTP3BBackend::init failed to load model");
    return LLM_FAILURE;
  }
  adopt_context(std::move(ctx));
  return LLM_SUCCESS;
}

int64_t HTP3BBackend::prompt_limit() const {
  // Both values are widened to 64 bits before subtracting, so no pair of 32-bit values can
  // overflow. The defaults give 1024 - 300 = 724 prompt tokens.
  return int64_t{htp_3b_context_length.load()} - htp_3b_output_reserve.load();
}

void HTP3BBackend::on_prompt_clipped(size_t n_tokens) {
  // Example: a 1024-token context and a prompt clipped to 724 tokens give 300 answer steps.
  htp_3b_max_output_len = htp_3b_context_length.load() - static_cast<int32_t>(n_tokens);
  QEL_LOGI("%s: max-output-len: %d", "eval", htp_3b_max_output_len.load());
}

int HTP3BBackend::apply_adapter(const std::string& name, bool is_default) {
  htp_3b_llm_context& ctx = *context_3b();
  const char* op = is_default ? "config_default" : "start_lora";
  // Parts 2 to 5 of 5 carry the adapter. With lora_dir "/d" and name "chat", the first path is
  // "/d/llm3b_lora_2_of_5_chat.bin".
  for (int part = 2; part <= 5; ++part) {
    const std::string path =
        ctx.lora_dir + "/llm3b_lora_" + std::to_string(part) + "_of_5_" + name + ".bin";
    std::error_code ec;
    // The error_code overload does not throw, and a failed check counts as a missing file.
    if (!std::filesystem::exists(path, ec)) {
      if (is_default) {
        QEL_LOGE("%s: default Lora file not found", op);
      } else {
        QEL_LOGE("%s: Lora file not found", op);
      }
      return LLM_LORA_INVALID;
    }
    // Paths are appended, so callers clear lora_files first. A missing file leaves the earlier
    // parts listed.
    ctx.lora_files.push_back(path);
  }
  // Only a result of 1 from apply_lora counts as applied.
  if (ctx.model->apply_lora(ctx.lora_files) != 1) {
    if (is_default) {
      QEL_LOGE("%s: llama_context->apply_deafult_lora failed", op);
    } else {
      QEL_LOGE("%s: llama_context->apply_lora failed", op);
    }
    return LLM_EVAL_FAILED;
  }
  return LLM_SUCCESS;
}

int HTP3BBackend::start_lora(const LoRA_config& lora) {
  return guard_entry("start_lora", static_cast<int>(LLM_EVAL_FAILED), [&]() -> int {
    const auto start = steady::now();
    QEL_LOGD("start lora status.");
    if (!ctx_) return LLM_NOT_INITIALISED;
    if (lora.name.empty() || lora.id < 0) return LLM_LORA_INVALID;
    htp_3b_llm_context& ctx = *context_3b();
    // emplace keeps an entry already stored under this name. A repeated name therefore takes its
    // position from the first registration, not from this call.
    const LoRA_config& entry = ctx.lora_configs.emplace(lora.name, lora).first->second;
    // The host passes the position the adapter's conversation continues from as its id.
    n_past_ = entry.id;
    ctx.lora_name = lora.name;
    ctx.lora_dir = lora.lora_dir;
    ctx.lora_files.clear();
    const int result = apply_adapter(lora.name, false);
    if (result == LLM_SUCCESS) {
      QEL_LOGD("start lora successed,cost %0.3f ms.",
               std::chrono::duration<double, std::milli>(steady::now() - start).count());
    }
    return result;
  });
}

int HTP3BBackend::release_lora(const LoRA_config& lora) {
  return guard_entry("release_lora", static_cast<int>(LLM_FAILURE), [&]() -> int {
    QEL_LOGD("%s: start release lora\n", "release_lora");
    // The request is validated before the initialised check, so an invalid one reports
    // LLM_LORA_INVALID even before init.
    if (lora.name.empty() || lora.lora_dir.empty()) return LLM_LORA_INVALID;
    if (!ctx_) return LLM_NOT_INITIALISED;
    htp_3b_llm_context& ctx = *context_3b();
    if (ctx.lora_configs.erase(lora.name) == 0) {
      QEL_LOGE(" lora release failed %s.", lora.name.c_str());
      return LLM_LORA_NOT_LOADED;
    }
    ctx.lora_name.clear();
    // The adapter stays loaded in the graphs; a zero alpha takes it out of every later pass.
    ctx.model->lora_alpha = 0;
    QEL_LOGD("%s: release lora success\n", "release_lora");
    return LLM_SUCCESS;
  });
}

int HTP3BBackend::config_default(const char*) {
  return guard_entry("config_default", static_cast<int>(LLM_EVAL_FAILED), [&]() -> int {
    QEL_LOGD("lora config_default status");
    if (!ctx_) return LLM_NOT_INITIALISED;
    // The conversation is reset before the default adapter's files are looked up, even if they
    // then turn out to be missing.
    llm_reset();
    htp_3b_llm_context& ctx = *context_3b();
    ctx.lora_name = kDefaultLora;
    // The default adapter lives in the model folder, whatever the caller names.
    ctx.lora_dir = params_->model_dir;
    ctx.lora_files.clear();
    const int result = apply_adapter(kDefaultLora, true);
    if (result == LLM_SUCCESS) QEL_LOGD("start deafult lora successed.");
    return result;
  });
}

}  // namespace qel
