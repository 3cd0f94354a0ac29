// Set-up, loading, graph files, statistics and release of the sliding-window evaluation.
#include "llm_backend/apu/apu_eval_sliding.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval_files.h"
#include "llm_backend/apu/apu_eval_rows.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/apu_weights_io.h"
#include "llm_backend/apu/apu_weights_loaders.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {
namespace {

// Zero counts as not fitting, so an empty buffer size is rejected as well.
bool fits_int32(int64_t v) { return v > 0 && v <= INT32_MAX; }

}  // namespace

APUEvalSliding::APUEvalSliding() {
  // Values a prefill replaces; the window starts disabled until init.
  sliding_.capacity = 2048;
  sliding_.window = 1024;
}

APUEvalSliding::~APUEvalSliding() {
  QEL_LOGD("kx debug ~APUEvalSliding() begin");
  release_all();
  QEL_LOGD("kx debug ~APUEvalSliding() success");
}

// Copies params when given; otherwise it keeps the current ones. A null context leaves the history
// empty and n_vocab_ at 0, which check_params rejects at load. Always returns 0.
int APUEvalSliding::init(apu_llm_context_3b* context, const apu_eval_params* params) {
  ctx_ = context;
  if (params != nullptr) params_ = *params;
  history_.assign(context != nullptr ? static_cast<size_t>(std::max(context->n_ctx, 0)) : 0, 0);
  n_vocab_ = context != nullptr ? context->setup.config.n_vocab_size : 0;
  logits_.assign(static_cast<size_t>(std::max(n_vocab_, 0)), half(0));
  sliding_.enabled = true;
  sliding_.sink = kSinkRows;
  QEL_LOGD("kx debug sink_token_size %d", sliding_.sink);
  return 0;
}

int APUEvalSliding::load_model(const char* path) {
  const int ret = inner_load_model(path);
  if (ret != 0) {
    QEL_LOGE("%s: inner_load_model failed, ret = %d", "load_model", ret);
    // Load errors are returned as 1 or as load_model_graph's code.
    release_all();  // a half-finished load must not look loaded to the evaluation steps
  }
  return ret;
}

// The sizes the graphs expect must fit the 32-bit byte counts of the call arrays, the element type
// must be one the mask and embedding routines write at its size, and the window must leave room
// between its sink and its keep count.
bool APUEvalSliding::check_params() const {
  const apu_eval_params& p = params_;
  // Each count must be positive, embedding_len must be a multiple of 32, hidden_dim must be even,
  // and the overture must fit in the cache length.
  if (ctx_ == nullptr || n_vocab_ <= 0 || p.embedding_len <= 0 || p.embedding_len % 32 != 0 || p.n_head <= 0 ||
      p.hidden_dim <= 0 || p.hidden_dim % 2 != 0 || p.n_layer <= 0 || p.cache_data_size <= 0 ||
      p.max_cache_len <= 0 || p.max_rope_len <= 0 || p.token_piece <= 0 || p.decode_piece <= 0 ||
      p.overture_token_num < 0 || p.overture_token_num > p.max_cache_len) {
    QEL_LOGE("%s: invalid model parameters", "inner_load_model");
    return false;
  }
  if ((p.data_type != 1 && p.data_type != 2) || p.data_type_size != 2) {
    QEL_LOGE("%s: unsupported data type %d of size %d", "inner_load_model", p.data_type, p.data_type_size);
    return false;
  }
  // With max_cache_len 790, 395 - 256 = 139 is not above 140 and is rejected; with 800, 144
  // passes.
  if (p.max_cache_len / 2 - 256 <= kSinkRows) {
    QEL_LOGE("%s: max_cache_len %d leaves no room for the sliding window", "inner_load_model", p.max_cache_len);
    return false;
  }
  // The products are taken in 64 bits so they cannot overflow before the check. They are the byte
  // sizes that allocate_buffers and the rope table use.
  const int64_t dts = p.data_type_size, ml = p.max_cache_len, tp = p.token_piece, dp = p.decode_piece;
  const int64_t row = static_cast<int64_t>(p.hidden_dim) * p.cache_data_size;
  for (int64_t size : {(p.n_head + 1) * row * ml, tp * p.embedding_len * dts, tp * (ml + tp) * dts,
                       tp * n_vocab_ * dts, 2 * p.hidden_dim * tp * dts, p.n_head * tp * row,
                       dp * (ml + dp) * dts, dp * n_vocab_ * dts, static_cast<int64_t>(p.hidden_dim) * p.max_rope_len * 2})
    if (!fits_int32(size)) {
      QEL_LOGE("%s: model buffers too large", "inner_load_model");
      return false;
    }
  // With decode_piece 1 the decode mask is mask_len bytes, so it must hold one row of ml + 1
  // elements: 4098 bytes for ml 2048 and element size 2.
  if (dp == 1 && p.mask_len < (ml + 1) * dts) {
    QEL_LOGE("%s: mask_len %d is smaller than one decode mask row", "inner_load_model", p.mask_len);
    return false;
  }
  return true;
}

int APUEvalSliding::inner_load_model(const char* path) {
  const uint32_t start = timing_clock_us();
  // Everything is freed before any check, so a rejected load also leaves the object unloaded.
  release_all();
  if (ctx_ != nullptr) ctx_->prefill_pending = true;
  params_.pos = 0;
  params_.kv_offset = 0;
  if (!check_params()) return 1;

  const std::string weights_path = params_.share_weights_bins[0];
  const int weights_size = get_file_size(weights_path.c_str());
  if (weights_size <= 0) return 1;
  QEL_LOGD("unsupport adi, use normal dmabuffer load file.");
  weights_ = new_eval_buffer(ctx_->allocator ? ctx_->allocator->handle() : nullptr, kDmaHeapUncached, weights_size);
  if (!weights_) return 1;

  // Two loaders read the halves of the weights file while the rest is set up; every exit joins them.
  const uint32_t weights_start = timing_clock_us();
  WeightsLoaders loaders;
  loaders.start(static_cast<char*>(weights_->data()), weights_path, weights_size);

  int ret = 0;
  // Stops at the first failing step; the overture is read only when the configuration asks for it.
  if (!read_embedding() || !build_rope() || !allocate_buffers() || (ctx_->setup.config.overture && !read_overture())) {
    ret = 1;
  } else {
    ret = load_model_graph(ctx_->model_dir.c_str(), path != nullptr ? path : "");
    if (ret != 0) QEL_LOGE("%s: load_model_graph failed, ret = %d", "inner_load_model", ret);
  }
  // The join comes before any return because load_model's release_all frees weights_, the memory
  // the loaders are writing.
  const bool weights_read = loaders.join();
  // A set-up or graph error takes precedence over a failed weights read.
  if (ret != 0) return ret;
  if (!weights_read) {
    QEL_LOGE("load weights file failed.");
    return 1;
  }
  QEL_LOGD("load shared weights time = %0.3f ms", static_cast<uint32_t>(timing_clock_us() - weights_start) / 1000.0);
  // The load time includes waiting for the weights loaders.
  ctx_->t_load_us += static_cast<uint32_t>(timing_clock_us() - start);
  return 0;
}

bool APUEvalSliding::read_embedding() {
  return read_embedding_table(params_.embedding_bin, n_vocab_, params_.embedding_len, &embedding_);
}

bool APUEvalSliding::build_rope() {
  return make_rope_table(params_.data_type, params_.hidden_dim, params_.max_rope_len, &rope_table_);
}

// Each cache layer holds n_head + 1 head areas of ml rows: with hidden_dim 64, cache_data_size 2,
// n_head 8 and ml 2048, that is 128-byte rows and 2,359,296 bytes. A failed allocation clears ok
// but allocation continues, and the result is false.
bool APUEvalSliding::allocate_buffers() {
  const apu_eval_params& p = params_;
  const int dts = p.data_type_size, ml = p.max_cache_len, hd = p.hidden_dim;
  row_bytes_ = hd * p.cache_data_size;
  cache_bytes_ = (p.n_head + 1) * ml * row_bytes_;
  void* allocator = ctx_->allocator ? ctx_->allocator->handle() : nullptr;
  bool ok = true;
  auto make = [&](const char* heap, int size) {
    BufferPtr b = new_eval_buffer(allocator, heap, size);
    if (!b) ok = false;
    return b;
  };
  auto make_step = [&](StepBuffers& s, int rows, int mask_size) {
    s.embedding = make(kDmaHeapUncached, rows * p.embedding_len * dts);
    s.rope = make(kDmaHeapUncached, 2 * hd * rows * dts);
    s.mask = make(kDmaHeapUncached, mask_size);
    s.logits = make(kDmaHeapCached, rows * n_vocab_ * dts);
    for (int l = 0; l < p.n_layer; ++l) {
      s.k_new.push_back(make(kDmaHeapCached, p.n_head * rows * row_bytes_));
      s.v_new.push_back(make(kDmaHeapCached, p.n_head * rows * row_bytes_));
    }
  };
  const int tp = p.token_piece, dp = p.decode_piece;
  make_step(prompt_, tp, tp * (ml + tp) * dts);
  // With decode_piece 1 the decode mask uses mask_len, which check_params sized; otherwise it is a
  // full dp x (ml + dp) triangle.
  make_step(decode_, dp, dp == 1 ? p.mask_len : dp * (ml + dp) * dts);
  for (int l = 0; l < p.n_layer; ++l) {
    k_cache_.push_back(make(kDmaHeapUncached, cache_bytes_));
    v_cache_.push_back(make(kDmaHeapUncached, cache_bytes_));
  }
  return ok;
}

bool APUEvalSliding::read_overture() {
  const std::string& path = params_.overture_bin;
  if (!nolkfile::regular_file(path)) {
    QEL_LOGE("File does not exist.\n");
    return false;
  }
  // One layer's image: hidden_dim x n_head x max_cache_len x cache_data_size bytes, so 64 x 8 x
  // 2048 x 2 gives 2,097,152.
  params_.overture_layer_bytes = params_.hidden_dim * params_.n_head * params_.max_cache_len * params_.cache_data_size;
  switch (read_whole_file(path, &overture_)) {
    case ReadResult::kOpenFailed:
      QEL_LOGE("open overture bin file failed.");
      return false;
    case ReadResult::kSizeFailed:
    case ReadResult::kNoMemory:
    case ReadResult::kReadFailed:
      QEL_LOGE("read overture file failed : %s.", std::strerror(errno));
      return false;
    case ReadResult::kOk:
      break;
  }
  // One key and one value image per layer; a shorter file would be read past its end.
  if (overture_.size() < 2ull * params_.n_layer * static_cast<uint64_t>(params_.overture_layer_bytes)) {
    QEL_LOGE("overture file too short: %s", path.c_str());
    return false;
  }
  QEL_LOGD("init overture succeed");
  return true;
}

// Only checks that the path is not null; the directory and the variant are unused, and both graphs
// are reloaded from params_.
int APUEvalSliding::load_model_graph(const char* path, std::string) {
  if (path == nullptr) {
    QEL_LOGE("%s: load_model_graph model_path is nullptr", "load_model_graph");
    return 1;
  }
  return reload_graphs();
}

// Loads only the kDecode1 and kPrompt1 slots, with the decode graph first; only the decode graph
// may be read as scrambled.
int APUEvalSliding::reload_graphs() {
  if (ctx_ == nullptr) return 1;
  if (!load_graph(kDecode1, params_.decode_models[0], true)) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model1t_0 failed", "load_model_graph");
    return 1;
  }
  if (!load_graph(kPrompt1, params_.prompt_models[0], false)) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model32t_0 failed", "load_model_graph");
    return 1;
  }
  return 0;
}

// A graph still loaded in the slot is freed first, so reloading never leaks it.
bool APUEvalSliding::load_graph(Graph g, const std::string& path, bool may_be_scrambled) {
  free_graph(g);
  // Uses power 100 when there is no context.
  const int power = ctx_ != nullptr ? ctx_->apu_power : 100;
  // The scrambled loader is used only when it is allowed and the path contains "encoder".
  if (may_be_scrambled && path.find("encoder") != std::string::npos) return load_scrambled_graph(path, &graphs_[g]);
  return nolk_load_model_internal(&graphs_[g], path.c_str(), power);
}

bool APUEvalSliding::load_scrambled_graph(const std::string& path, void** handle) {
  return load_scrambled_graph_file(path, &scrambled_, ctx_->apu_power, handle);
}

// Nulls the slot, so freeing it again does nothing.
void APUEvalSliding::free_graph(Graph g) {
  if (graphs_[g] != nullptr) nolk_npu_deinit_common(&graphs_[g]);
  graphs_[g] = nullptr;
}

// These prompt-cache entry points do nothing: there is never a saved prompt, no match, and reuse
// always succeeds with 0.
int APUEvalSliding::eval_model_prefill_reused(std::vector<int>&, const llm_params_record*, size_t) { return 0; }
int APUEvalSliding::reuse_kv_cache(void*, int*) { return 0; }
void APUEvalSliding::savePromptTokens(const std::vector<int>&, int) {}
bool APUEvalSliding::has_saved_prompt() { return false; }
void APUEvalSliding::clear_saved_prompt() {}
int APUEvalSliding::findMatchingTokenCount(const std::vector<int>&) { return 0; }

// Overwrites the context's counters instead of adding to them; returns 0 even without a context.
int APUEvalSliding::export_statistics() {
  if (ctx_ == nullptr) return 0;
  ctx_->t_prompt_eval_us = stats_.prompt_eval_us;
  ctx_->n_prompt_tokens = stats_.prompt_tokens;
  ctx_->t_model_eval_us = stats_.model_eval_us;
  ctx_->t_eval_us = stats_.decode_us;
  ctx_->n_eval = stats_.decode_runs;
  ctx_->n_generated = stats_.decoded_tokens;
  return 0;
}

void APUEvalSliding::reset_eval() {
  // Zeroes the history in place, keeping its length. The cache contents and loaded graphs are not
  // touched.
  std::fill(history_.begin(), history_.end(), 0);
  token_total_ = 0;
  params_.pos = 0;
  params_.kv_offset = 0;
}

void APUEvalSliding::set_model_paths(const std::string& prompt_1, const std::string& prompt_2,
                                     const std::string& decode_1, const std::string& decode_2) {
  const std::string* given[4] = {&prompt_1, &prompt_2, &decode_1, &decode_2};
  std::string* paths[4] = {&params_.prompt_models[0], &params_.prompt_models[1], &params_.decode_models[0],
                           &params_.decode_models[1]};
  // given[g] and paths[g] follow the Graph enum order, so g frees the matching slot. An empty
  // string keeps the old path and its loaded graph.
  for (int g = 0; g < 4; ++g) {
    if (given[g]->empty()) continue;
    *paths[g] = *given[g];
    free_graph(static_cast<Graph>(g));
  }
}

// Frees every graph and buffer the object holds; never reads the context.
void APUEvalSliding::release_all() {
  // The buffers, tables and files are released too, so a later load starts from nothing.
  for (int g = 0; g < 4; ++g) free_graph(static_cast<Graph>(g));
  for (StepBuffers* s : {&prompt_, &decode_}) {
    for (BufferPtr* b : {&s->embedding, &s->rope, &s->mask, &s->logits}) b->reset();
    for (auto* list : {&s->k_new, &s->v_new}) list->clear();
  }
  for (auto* list : {&k_cache_, &v_cache_}) list->clear();
  weights_.reset();
  rope_table_.clear();
  embedding_.clear();
  scrambled_.clear();
  overture_.clear();
}

}  // namespace qel
