/*
 * Adapts the shared two-half evaluation to a model whose numbers come from the context's
 * configuration. load_model copies those numbers into the parameter record and names the two
 * shared-weights files. load_model_graph then names and loads the four graphs. Prefill and decode
 * keep their position counter and cache offset in the context's half_pos pair.
 */
#include "llm_backend/apu/apu_eval_chunk2.h"

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

constexpr int32_t kRopeRows = 2048;

}  // namespace

std::array<std::string, 4> APUEvalChunk2::graph_names(const std::string& dir, const std::string& variant) {
  // Example: dir "/m" with variant "512c" gives "/m/llama_3b_decoder_128t_512c_dma_small_0.dla"
  // for prompt half 1. Any other variant gets the fixed names, which do not contain it.
  if (variant != "512c" && variant != "2048c")
    return {dir + "/llama_3b_decoder_128t_dma_small_0.dla", dir + "/llama_3b_decoder_128t_dma_small_1.dla",
            dir + "/llama_3b_decoder_dma_small_0.dla", dir + "/llama_3b_decoder_dma_small_1.dla"};
  const std::string prompt = dir + "/llama_3b_decoder_128t_" + variant + "_dma_small_";
  const std::string decode = dir + "/llama_3b_decoder_" + variant + "_dma_small_";
  std::string decode_0 = decode + "0.dla";
  if (!nolkfile::regular_file(decode_0)) decode_0 = decode + "encoder_0.dla";
  return {prompt + "0.dla", prompt + "1.dla", decode_0, decode + "1.dla"};
}

int32_t& APUEvalChunk2::positions() { return ctx_->half_pos[0]; }
int32_t& APUEvalChunk2::cache_offset() { return ctx_->half_pos[1]; }
const std::string& APUEvalChunk2::graph_path(int slot) const { return ctx_->graph_names[slot]; }

int APUEvalChunk2::load_model(const char* path) {
  if (ctx_ == nullptr) return 1;
  // The record's numbers are replaced by the configuration's, so the shared steps read one place.
  const apu_model_config& c = ctx_->setup.config;
  params_.embedding_len = c.embedding_len;
  params_.n_head = c.n_head;
  params_.hidden_dim = c.hidden_dim;
  params_.n_layer = c.n_layer;
  params_.cache_data_size = c.cache_data_size;
  params_.output_scale = c.output_scale;
  params_.embedding_scalei = c.embedding_scalei;
  params_.max_cache_len = c.max_cache_len;
  params_.mask_len = c.mask_len;
  params_.token_piece = c.token_piece;
  // decode_piece 1 and data_type_size 2 are the only values check_numbers accepts.
  params_.decode_piece = 1;
  params_.data_type = 2;
  params_.data_type_size = 2;
  ctx_->weights_names[0] = ctx_->model_dir + "/shared_weights_3b_0.bin";
  ctx_->weights_names[1] = ctx_->model_dir + "/shared_weights_3b_1.bin";
  // `path` is handed on as the variant for load_model_graph, and the rotary table gets kRopeRows
  // rows.
  return load_halves(path, ctx_->weights_names[0], ctx_->weights_names[1], c.embedding_path, kRopeRows);
}

int APUEvalChunk2::load_model_graph(const char* path, std::string variant) {
  if (path == nullptr) return 1;
  const std::array<std::string, 4> names = graph_names(path, variant);
  // The names are stored before any load, so reload_graphs and on-demand loads find them even when
  // this load fails.
  for (int slot = 0; slot < 4; ++slot) ctx_->graph_names[slot] = names[slot];
  // Decode half 1 is loaded first. The first failure stops the loop and leaves the later slots
  // untouched.
  for (int slot : {kDecodeGraph0, kPromptGraph0, kPromptGraph1, kDecodeGraph1})
    if (!load_context_graph(slot, names[slot])) {
      QEL_LOGE("%s: nolk_load_model_internal failed", "load_model_graph");
      return 1;
    }
  return 0;
}

// A prompt re-initialises the masks and caches, so its positions start again at 0 as well (an empty
// one fails before it touches anything).
int APUEvalChunk2::eval_model_prefill(std::vector<int>& tokens, const llm_params_record* params) {
  if (!tokens.empty()) {
    positions() = 0;
    cache_offset() = 0;
  }
  return prefill_halves(tokens, params);
}

int APUEvalChunk2::eval_model_decode(std::vector<int>& tokens, const llm_params_record* params) {
  return decode_halves(tokens, params);
}

}  // namespace qel
