/*
 * Provides the model set-up that both HTP backends share. initialise calls these helpers in order.
 * It opens the tokenizer into the context, presets the KV cache, and builds the context
 * configuration from the record and the file lists here. create_and_load_model then constructs the
 * model on that cache, sizes the cache from the model's geometry, and loads the graphs under the
 * load timer. The context's destructor takes all of this down in reverse dependency order.
 */
#include "llm_backend/htp/htp_backend_context.h"

#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/thread_start.h"
#include "tokenizer/include/zelk_tokenizer.h"

namespace qel {

// One comma-separated string in which each part gives its base graph first and its KV graph
// second.
const char kHtpParamFiles[] =
    "libqc-hf-llama-7b_5_of_5_shared.param, libqc-hf-llama-7b-kv_5_of_5_shared.param, "
    "libqc-hf-llama-7b_2_of_5_shared.param, libqc-hf-llama-7b-kv_2_of_5_shared.param, "
    "libqc-hf-llama-7b_3_of_5_shared.param, libqc-hf-llama-7b-kv_3_of_5_shared.param, "
    "libqc-hf-llama-7b_4_of_5_shared.param, libqc-hf-llama-7b-kv_4_of_5_shared.param";
// One weight file per part, in the same part order as the graphs.
const char kHtpBinFiles[] =
    "weights_shared_quant_4w16a32b_5_of_5_serialized.bin, weights_shared_quant_4w16a32b_2_of_5_serialized.bin, "
    "weights_shared_quant_4w16a32b_3_of_5_serialized.bin, weights_shared_quant_4w16a32b_4_of_5_serialized.bin";
const char kHtpEmbeddingTable[] = "llama7b_embedding_layernorm.bin";

htp_llm_context::~htp_llm_context() {
  model.reset();
  cache.reset();
  if (tokenizer != nullptr) tokenizer_release(&tokenizer);
}

const std::vector<std::string>& htp_role_tags() {
  static const std::vector<std::string> tags = {"[|Human|]:", "[|AI|]:", "[SEH]", "[SEA]", "[|Function|]:",
                                                "[|SYSTEM|]:"};
  return tags;
}

bool open_htp_tokenizer(htp_llm_context& ctx, const std::string& vocab_path, const std::vector<std::string>& added,
                        const char* op) {
  tokenizer_param param;
  param.vocab_file = vocab_path;
  param.unk_token = "<unk>";
  param.bos_token = "<s>";
  param.eos_token = "</s>";
  param.pad_token = "<pad>";
  param.special_tokens = added;
  // Every later step reads the tokenizer, so a vocabulary that cannot be read fails the load here.
  if (tokenizer_init(&ctx.tokenizer, 1, param) != 0 || ctx.tokenizer == nullptr) {
    QEL_LOGE("%s: failed to load tokenizer %s", op, vocab_path.c_str());
    return false;
  }
  QEL_LOGD("%s: tokenizer loaded", op);
  // Replaces the default kHtpLogitsWidth with the tokenizer's own size, which the sampler uses
  // later.
  ctx.n_vocab = vocab_size(ctx.tokenizer);
  QEL_LOGD("%s: vocab size: %d", op, ctx.n_vocab);
  return true;
}

void preset_htp_kv_cache(kv_cache& cache, int32_t n_heads, int32_t width, int32_t n_threads) {
  // Only the heads, the width and the thread count come from the caller; every other field is
  // fixed here for both models.
  cache.max_sqlen = 1024;
  cache.n_heads = n_heads;
  cache.width = width;
  cache.n_layer = 32;
  cache.padding = 0;
  cache.max_cache_len = 1024;
  cache.n_threads = n_threads;
  cache.elem_size = 1;
  cache.short_len = 1;
  cache.reserved = 0;
  cache.prefix_in_place = true;
  cache.zero_copy = false;
}

llama_context_config htp_builtin_context_config(const llm_params_record& record) {
  llama_context_config cfg;
  // These pointers refer to strings inside record, so record must outlive cfg. The 7B backend
  // passes *params_, which lives until release.
  cfg.model_dir = record.model_dir.c_str();
  cfg.context_suffix = record.model_variant.c_str();
  cfg.param_files = kHtpParamFiles;
  cfg.bin_files = kHtpBinFiles;
  cfg.embedding_table = kHtpEmbeddingTable;
  cfg.embedding_table_alt = "llama7b_embedding_layernorm_major_dec.bin";
  cfg.embedding_table_dec = "llama7b_embedding_layernorm_minor_enc.bin";
  cfg.npu_init_size = 25000000;
  cfg.npu_shared_slot = 0;
  cfg.perf_level = static_cast<uint32_t>(record.power_level);
  cfg.flag = 1;
  cfg.n_threads = static_cast<uint32_t>(clamp_thread_count(record.thread_count, "init"));
  cfg.left_padding = 1;
  cfg.bert_patch_size = 0;
  cfg.bundle_mode = 0;
  cfg.zero_copy = 1;
  cfg.sort_kv_inputs = 1;
  cfg.sort_kv_outputs = 1;
  return cfg;
}

int create_and_load_model(htp_llm_context& ctx, const llama_context_config& cfg, const char* load_op) {
  // The model gets the raw cache pointer. The context owns the cache and, by its destructor order,
  // frees it after the model.
  ctx.model = std::make_unique<llama_model_context>(cfg, ctx.cache.get());
  // A model whose descriptions could not be read has no geometry to size the cache from.
  if (!ctx.model->valid()) {
    QEL_LOGE("%s: llama_context init failed", load_op);
    QEL_LOGE("failed to load model");
    return 1;
  }
  // Runs only after the validity check, because the geometry comes from the model's descriptions.
  if (!ctx.cache->init_compact(*ctx.model->kv_geometry_block(), 0, 0)) {
    QEL_LOGE("failed to init kv_cache");
    return 1;
  }
  // The load timer covers only init_context; construction and cache allocation are not included.
  const uint32_t start = timing_clock_us();
  if (ctx.model->init_context() != 1) {
    QEL_LOGE("%s: llama_context init failed", load_op);
    QEL_LOGE("failed to load model");
    return 1;
  }
  record_load(ctx.timing, start, timing_clock_us());
  return 0;
}

}  // namespace qel
