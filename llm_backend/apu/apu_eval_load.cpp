// APUEval set-up: init, model loading (weights on two loader threads, embedding and rotary tables, every
// dma-buf, the overture image, the graphs), graph loading and the destructor.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/apu/apu_eval.h"
#include "llm_backend/apu/apu_eval_files.h"
#include "llm_backend/apu/apu_eval_rows.h"
#include "llm_backend/apu/apu_size_limits.h"
#include "llm_backend/apu/apu_tensor_utils.h"
#include "llm_backend/apu/apu_weights_io.h"
#include "llm_backend/apu/apu_weights_loaders.h"
#include "llm_backend/apu/npu_binding.h"
#include "llm_backend/apu/npu_calls.h"
#include "llm_backend/common/qel_log.h"
#include "llm_backend/common/timing.h"

namespace qel {
namespace {

// The unsigned difference survives a wrap of the 32-bit clock; the result is divided by 1000 to
// give milliseconds.
double ms_since(uint32_t start_us) { return static_cast<uint32_t>(timing_clock_us() - start_us) / 1000.0; }

// Products of the model's numbers as byte sizes; false when one leaves the 32-bit range the graphs and
// buffers use (or a factor is negative).
bool size_of(std::initializer_list<int64_t> factors, int32_t* out) {
  const int64_t v = checked_product(factors);
  if (v > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Graph handles are freed through free_graph first. Then go the host tables, both io sets, every
// cache and output list, the shared weights and the overture image.
APUEval::~APUEval() {
  QEL_LOGD("~APUEval() begin");
  rope_table_ = {};
  for (int slot = kPromptGraph0; slot <= kDecodeGraph1; ++slot) free_graph(slot);
  embedding_ = {};
  // The scales point into embedding_, so they are cleared along with it.
  embedding_scales_ = nullptr;
  scrambled_graph_ = {};
  for (apu_eval_io* io : {&prompt_io_, &decode_io_}) *io = apu_eval_io();
  for (EvalBufferList* list : {&k_caches_, &v_caches_, &k_caches_2_, &v_caches_2_, &k_outputs_, &v_outputs_,
                               &k_outputs_2_, &v_outputs_2_, &saved_k_, &saved_v_})
    list->clear();
  for (EvalBuffer& w : shared_weights_) w.reset();
  overture_ = {};
  QEL_LOGD("~APUEval() success");
}

// Copies params only when given. With a context, history_ holds n_ctx zeros and logits_ holds one
// vocabulary row; negative counts become empty vectors. Always returns 0.
int APUEval::init(apu_llm_context_3b* context, const apu_eval_params* params) {
  ctx_ = context;
  if (params != nullptr) params_ = *params;
  if (ctx_ != nullptr) {
    history_.assign(static_cast<size_t>(std::max(ctx_->n_ctx, 0)), 0);
    logits_.assign(static_cast<size_t>(std::max(vocab_rows(), 0)), static_cast<half>(0.0f));
  }
  return 0;
}

// Above SDK 3.0 the rope sine goes in its own buffer; this doubles the rope buffers and halves
// each one's size.
bool APUEval::split_rope() const { return ctx_->setup.config.mtk_sdk_version > 3.0f; }
bool APUEval::overture() const { return ctx_->setup.config.overture; }
int32_t APUEval::vocab_rows() const { return ctx_->setup.config.n_vocab_size; }

int APUEval::load_model(const char* path) {
  const int ret = inner_load_model(path);
  if (ret != 0) QEL_LOGE("%s: inner_load_model failed, ret = %d", "load_model", ret);
  return ret;
}

int APUEval::inner_load_model(const char* path) {
  const uint32_t start = timing_clock_us();
  if (ctx_ == nullptr) {
    QEL_LOGE("%s: no context, init first", "inner_load_model");
    return 1;
  }
  // A reload starts from an empty cache: the old graphs are freed, pos and kv_offset return to 0,
  // and the next eval is marked as a prefill.
  for (int slot = kPromptGraph0; slot <= kDecodeGraph1; ++slot) free_graph(slot);
  ctx_->prefill_pending = true;
  params_.pos = 0;
  params_.kv_offset = 0;

  const apu_eval_params& p = params_;
  const int32_t tp = p.token_piece, dp = p.decode_piece, E = p.embedding_len, hd = p.hidden_dim, H = p.n_head,
                L = p.n_layer, ML = p.max_cache_len, dts = p.data_type_size, cds = p.cache_data_size,
                V = vocab_rows();
  // The tensor routines write 2-byte elements; an 8-bit activation type would overrun its buffers.
  if ((p.data_type != 1 && p.data_type != 2) || dts != 2) {
    QEL_LOGE("%s: unsupported data type %d of %d bytes", "inner_load_model", p.data_type, dts);
    return 1;
  }
  apu_eval_sizes& s = sizes_;
  const bool split = split_rope();
  // The combined layout stores cosine and sine in one buffer twice as large, hence the factor 2.
  const int rope_factor = split ? 1 : 2;
  int32_t table_bytes = 0, embedding_values = 0, decode_rows_bytes = 0;
  // Every size must be positive and fit int32. Example with tp 128, E 4096, H 32, hd 128, ML 2048
  // and 2-byte elements: prompt_embedding is 1,048,576 bytes and one layer cache is 33*128*2048*2
  // = 17,301,504. E must be a multiple of 32 because each 32 values share one scale.
  const bool sizes_ok =
      tp > 0 && dp > 0 && hd > 0 && H > 0 && L >= 0 && ML > 0 && cds > 0 && V > 0 && E > 0 && E % 32 == 0 &&
      p.max_rope_len >= 0 && size_of({tp, E, dts}, &s.prompt_embedding) &&
      size_of({rope_factor, hd, tp, dts}, &s.prompt_rope) && size_of({tp, int64_t{ML} + tp, dts}, &s.prompt_mask) &&
      size_of({tp, V, dts}, &s.prompt_logits) && size_of({int64_t{H} + 1, hd, ML, cds}, &s.cache) &&
      size_of({H, tp, hd, cds}, &s.new_rows) && size_of({dp, E, dts}, &s.decode_embedding) &&
      size_of({rope_factor, hd, dp, dts}, &s.decode_rope) && size_of({dp, V, dts}, &s.decode_logits) &&
      size_of({hd, cds}, &s.row) && size_of({E, V}, &embedding_values) &&
      size_of({dp, int64_t{ML} + dp, dts}, &decode_rows_bytes) && size_of({hd, p.max_rope_len, dts, 2}, &table_bytes);
  if (!sizes_ok) {
    QEL_LOGE("%s: model sizes out of range", "inner_load_model");
    return 1;
  }
  // For single-token decode the configured mask_len is used. Otherwise the size is dp rows of ML +
  // dp elements each.
  s.decode_mask = dp == 1 ? p.mask_len : decode_rows_bytes;
  // The decode step writes a whole mask row of max_cache_len + 1 elements.
  if (dp == 1 && p.mask_len < (ML + 1) * dts) {
    QEL_LOGE("%s: mask_len %d is smaller than one mask row of %d bytes", "inner_load_model", p.mask_len,
             (ML + 1) * dts);
    return 1;
  }

  const std::string& weights_path = p.share_weights_bins[0];
  // A missing or empty weights file gives a size of 0 or less and fails without a log line here.
  s.shared_weights = get_file_size(weights_path.c_str());
  if (s.shared_weights <= 0) return 1;
  void* allocator = ctx_->allocator ? ctx_->allocator->handle() : nullptr;
  QEL_LOGD("unsupport adi, use normal dmabuffer load file.");
  shared_weights_[0] = new_eval_buffer(allocator, kDmaHeapUncached, s.shared_weights);
  if (!shared_weights_[0]) return 1;

  WeightsLoaders loaders;
  const uint32_t loaders_start = timing_clock_us();
  // The weights stream into the dma-buf on loader threads while the rest of this function runs;
  // join below waits for them.
  loaders.start(static_cast<char*>(shared_weights_[0]->data()), weights_path, s.shared_weights);

  switch (read_whole_file(p.embedding_bin, &embedding_)) {
    case ReadResult::kOk: break;
    case ReadResult::kOpenFailed:
    case ReadResult::kSizeFailed:
      QEL_LOGE("open embedding bin file failed %s.", p.embedding_bin.c_str());
      return 1;
    // Both the 1-byte packed values and the 2-byte scales are counted in bytes: E*V/2 packed
    // bytes, then packed/16 scales of 2 bytes each.
    case ReadResult::kNoMemory: return 1;  // read_whole_file has said so
    case ReadResult::kReadFailed:
      QEL_LOGE("read embedding file failed : %s.", std::strerror(errno));
      return 1;
  }
  // Packed values of every row, then one fp16 scale per 32 values.
  const uint64_t packed = static_cast<uint64_t>(E) * V / 2;
  if (embedding_.size() < packed + packed / 16 * 2) {
    QEL_LOGE("read embedding file failed : %s.", "file shorter than the embedding table");
    return 1;
  }
  // The scales begin right after the packed values in the same vector, so the pointer is only
  // valid while embedding_ is kept.
  embedding_scales_ = reinterpret_cast<const half*>(embedding_.data() + packed);

  // The rope table holds hd * max_rope_len * 2 entries; its building is done in apu_eval_rows.
  if (!make_rope_table(p.data_type, hd, p.max_rope_len, &rope_table_)) return 1;

  struct Want {
    EvalBuffer* slot;
    const char* heap;
    int32_t size;
  };
  // nullptr slots skip the sine buffers when the rope is not split. Logits are allocated from the
  // cached heap, inputs from the uncached one.
  const Want wants[] = {
      {&prompt_io_.embedding, kDmaHeapUncached, s.prompt_embedding},
      {&prompt_io_.rope, kDmaHeapUncached, s.prompt_rope},
      {split ? &prompt_io_.rope_sin : nullptr, kDmaHeapUncached, s.prompt_rope},
      {&prompt_io_.mask, kDmaHeapUncached, s.prompt_mask},
      {&prompt_io_.logits, kDmaHeapCached, s.prompt_logits},
      {&decode_io_.embedding, kDmaHeapUncached, s.decode_embedding},
      {&decode_io_.rope, kDmaHeapUncached, s.decode_rope},
      {split ? &decode_io_.rope_sin : nullptr, kDmaHeapUncached, s.decode_rope},
      {&decode_io_.mask, kDmaHeapUncached, s.decode_mask},
      {&decode_io_.logits, kDmaHeapCached, s.decode_logits},
  };
  for (const Want& w : wants)
    if (w.slot != nullptr && !(*w.slot = new_eval_buffer(allocator, w.heap, w.size))) return 1;
  // All eight lists are sized to L, but only the first-half caches and outputs get buffers below.
  for (EvalBufferList* list : {&k_caches_, &v_caches_, &k_caches_2_, &v_caches_2_, &k_outputs_, &v_outputs_,
                               &k_outputs_2_, &v_outputs_2_}) {
    list->clear();
    list->resize(static_cast<size_t>(L));
  }
  // Each layer gets a full key and value cache of s.cache bytes, plus output buffers for one
  // chunk's new rows.
  for (int32_t l = 0; l < L; ++l) {
    for (EvalBufferList* list : {&k_caches_, &v_caches_})
      if (!((*list)[l] = new_eval_buffer(allocator, kDmaHeapUncached, s.cache))) return 1;
    for (EvalBufferList* list : {&k_outputs_, &v_outputs_})
      if (!((*list)[l] = new_eval_buffer(allocator, kDmaHeapCached, s.new_rows))) return 1;
  }

  if (overture()) {
    // The file is checked up front so a missing image gets its own message, apart from an open
    // failure.
    if (!nolkfile::regular_file(p.overture_bin)) {
      QEL_LOGE("File does not exist.\n");
      return 1;
    }
    switch (read_whole_file(p.overture_bin, &overture_)) {
      case ReadResult::kOk: break;
      case ReadResult::kOpenFailed:
        QEL_LOGE("open overture bin file failed.");
        return 1;
      case ReadResult::kSizeFailed:
        QEL_LOGE("Failed to get file size: %s", std::strerror(errno));
        return 1;
      case ReadResult::kNoMemory: return 1;
      case ReadResult::kReadFailed:
        QEL_LOGE("read overture file failed : %s.", std::strerror(errno));
        return 1;
    }
    // One layer image is H of the H+1 head-sized blocks of a cache. Example with the sizes above:
    // 17,301,504 / 33 * 32 = 16,777,216 bytes.
    params_.overture_layer_bytes = static_cast<int32_t>(static_cast<int64_t>(s.cache) / (H + 1) * H);
    // Every prefill of an empty cache copies one key and one value image per layer.
    if (overture_.size() < 2 * static_cast<uint64_t>(L) * params_.overture_layer_bytes ||
        p.overture_token_num < 0 || p.overture_token_num > ML) {
      QEL_LOGE("read overture file failed : %s.", "file shorter than its layer images");
      return 1;
    }
    QEL_LOGD("init overture succeed");
  }

  // The graphs load while the weights are still streaming. A null path becomes an empty variant
  // string for the virtual load_model_graph.
  const int ret = load_model_graph(ctx_->model_dir.c_str(), path != nullptr ? std::string(path) : std::string());
  if (ret != 0) {
    QEL_LOGE("%s: load_model_graph failed, ret = %d", "inner_load_model", ret);
    return ret;
  }

  // The weights must be in place before success is reported, even though the graphs loaded first.
  if (!loaders.join()) {
    QEL_LOGE("load weights file failed.");
    return 1;
  }
  QEL_LOGD("load shared weights time = %0.3f ms", ms_since(loaders_start));
  // Adds the whole load time, from the first line of this function, to the context's total.
  ctx_->t_load_us += static_cast<uint32_t>(timing_clock_us() - start);
  return 0;
}

int APUEval::load_model_graph(const char* path, std::string) {
  if (path == nullptr) {
    QEL_LOGE("%s: load_model_graph model_path is nullptr", "load_model_graph");
    return 1;
  }
  return reload_graphs();
}

// Only the first graph of each kind is loaded here, decode before prompt; the second slots stay
// empty.
int APUEval::reload_graphs() {
  if (ctx_ == nullptr) return 1;
  if (!load_graph(kDecodeGraph0, params_.decode_models[0])) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model1t_0 failed", "load_model_graph");
    return 1;
  }
  if (!load_graph(kPromptGraph0, params_.prompt_models[0])) {
    QEL_LOGE("%s: nolk_npu_load_model_internal model32t_0 failed", "load_model_graph");
    return 1;
  }
  return 0;
}

bool APUEval::load_graph(int slot, const std::string& path) {
  // A graph still loaded in the slot (an adapter switch keeps unchanged paths loaded) is replaced.
  free_graph(slot);
  // Only decode slots whose path contains "encoder" are read as scrambled files; every other graph
  // loads from its path directly.
  const bool scrambled = (slot == kDecodeGraph0 || slot == kDecodeGraph1) && path.find("encoder") != std::string::npos;
  if (scrambled) return load_scrambled_graph(path, &graphs_[slot]);
  return nolk_load_model_internal(&graphs_[slot], path.c_str(), ctx_->apu_power);
}

bool APUEval::load_scrambled_graph(const std::string& path, void** handle) {
  return load_scrambled_graph_file(path, &scrambled_graph_, ctx_->apu_power, handle);
}

void APUEval::free_graph(int slot) {
  // The handle is reset to null, so calling this again or from the destructor does not deinit
  // twice.
  if (graphs_[slot] != nullptr) nolk_npu_deinit_common(&graphs_[slot]);
  graphs_[slot] = nullptr;
}

}  // namespace qel
