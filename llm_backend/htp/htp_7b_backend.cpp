/*
 * Builds the 7B HTP backend on the shared base. configure turns the host parameters into a record
 * and picks the QNN runtime folder from its platform. initialise needs that record and does the
 * following in order: it drops any earlier init, brings up the NPU environment, opens the
 * tokenizer, publishes the context length to the process-wide atomic, loads the model from the
 * built-in configuration and hands the context to the base. prompt_limit derives the clip
 * threshold from that shared length.
 */
#include "llm_backend/htp/htp_7b_backend.h"

#include "llm_backend/common/guarded_call.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/htp/htp_env.h"

namespace qel {

// Holds 1024 until a 7B init stores its record's n_ctx. Every 7B backend reads this one value, so
// the most recent init decides it for all of them.
std::atomic<int32_t> htp_7b_context_length{1024};

namespace {

// Positions kept free for the answer when a long prompt is clipped.
constexpr int64_t kClipReserve = 300;
// In order, these are: the name of the model step in its messages, the text tokenized onto a
// clipped prompt, the priority of the trace lines, and the message logged by a reset with
// parameters.
const HTPBackendBase::Variant kVariant7B = {"htp_model_eval", "\xE3\x80\x82<s><s>\n[|AI|]:", ANDROID_LOG_DEBUG,
                                            "reset llm status"};

}  // namespace

LLMBackend* HTPBackendCreator::create() const { return new_backend<HTPBackend>(); }

HTPBackend::HTPBackend() : HTPBackendBase(kVariant7B) {}

void HTPBackend::configure(const llm_params& params) {
  log_level_set(0);
  std::unique_ptr<llm_params_record> record = new_params_record(params, kHtpRecordFields);
  select_qnn_paths_by_soc(record->platform);
  // The record replaces params_ only after the work above has returned, so a throw leaves the
  // earlier parameters in place.
  params_ = std::move(record);
}

// With n_ctx 1024, a prompt is clipped above 1024 - 300 = 724 tokens. An n_ctx below 300 gives a
// negative limit, and then nothing is clipped.
int64_t HTPBackend::prompt_limit() const { return int64_t{htp_7b_context_length.load()} - kClipReserve; }

int HTPBackend::initialise() {
  static const char* kOp = "init";
  QEL_LOGD("%s: start init", kOp);
  if (!params_) {
    QEL_LOGE("%s: no parameters, config first", kOp);
    return LLM_FAILURE;
  }
  // Any earlier context and its environment use are dropped before start_env counts this backend
  // as a user again.
  drop_earlier_init();
  auto ctx = std::make_unique<htp_llm_context>();
  ctx->platform = params_->platform;
  if (!start_env()) return LLM_FAILURE;
  const llm_params_record& record = *params_;
  if (!open_htp_tokenizer(*ctx, record.model_dir + "/llama-7b-vocab-10w-1121.bin", htp_role_tags(), kOp)) {
    return LLM_FAILURE;
  }
  ctx->n_ctx = record.n_ctx;
  // Set before the model loads, so the shared length already holds the new value even if loading
  // fails below.
  htp_7b_context_length = record.n_ctx;
  QEL_LOGD("%s: n_vocab: %d, n_ctx: %d", kOp, ctx->n_vocab, ctx->n_ctx);
  ctx->cache = std::make_unique<kv_cache>();
  llama_context_config cfg = htp_builtin_context_config(record);
  preset_htp_kv_cache(*ctx->cache, 32, 4096, static_cast<int32_t>(cfg.n_threads));
  cfg.embedding_table_alt = nullptr;
  cfg.embedding_table_dec = nullptr;
  // These four lines replace values set by htp_builtin_context_config, which uses 25000000 here
  // and sorts the KV inputs.
  cfg.npu_init_size = 150000000;
  cfg.sort_kv_inputs = 0;
  // The compact cache layout: the KV binding and the update jobs address every layer in one buffer.
  if (create_and_load_model(*ctx, cfg, "htp_load_model") != 0) return LLM_FAILURE;
  QEL_LOGD("%s: model loaded", kOp);
  // Every failure above returns before this line, leaving ctx_ null, so eval and forward then
  // answer LLM_NOT_INITIALISED.
  adopt_context(std::move(ctx));
  QEL_LOGD("%s: init success\n", kOp);
  return LLM_SUCCESS;
}

}  // namespace qel
