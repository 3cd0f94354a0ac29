// The adapter operations of the 3B backend: switching to a LoRA-adapted model, releasing the adapter,
// and returning to a plain model variant.
#include <time.h>

#include <cstdint>
#include <fstream>

#include "llm_backend/apu/apu_3b_backend.h"
#include "llm_backend/apu/apu_3b_context.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/apu/apu_lora_weights.h"
#include "llm_backend/common/qel_log.h"

namespace qel {
namespace {

// Adapter buffers of one graph half larger than this count come from a corrupt configuration.
constexpr int32_t kMaxLoraInputs = 4096;

// Wall-clock milliseconds, used only to report how long an adapter start took.
double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// lora_dir + "/" + list[index], for a name that stays inside the adapter directory.
bool lora_file(const std::string& lora_dir, const std::vector<std::string>& list, size_t index, const char* key,
               std::string* path) {
  // An index past the end of the list is passed on as an empty name, for model_file_path to judge.
  return model_file_path(lora_dir, index < list.size() ? list[index] : std::string(), key, path);
}

// Takes the adapter's dimensions, graph paths and weights files from its JSON entry; false after a
// logged failure.
bool configure_from_json(apu_llm_context_3b& ctx, APUBaseEval* eval, const LoRA_config& lora) {
  // Answers false when the adapter name has no JSON entry, when chunk_num is neither 1 nor 2, or
  // when any file path is refused.
  const auto& map = ctx.setup.json_config.lora_params_map;
  auto found = map.find(lora.name);
  if (found == map.end()) {
    QEL_LOGE("lora_params_map don't find lora_name %s", lora.name.c_str());
    return false;
  }
  const apu_lora_params& p = found->second;
  apu_lora_dims& d = ctx.lora_dims;
  d.intermediate_size = p.intermediate_size;
  d.hidden_size = p.hidden_size;
  d.kv_cache_size = p.kv_cache_size;
  d.lora_rank = p.lora_rank;
  d.lora_input_len = p.lora_input_len;
  d.target_modules = p.target_modules;
  d.lora_input_size = p.lora_input_size;
  QEL_LOGD("lora lora_name = %s", p.lora_name.c_str());
  QEL_LOGD("lora intermediate_size = %d", d.intermediate_size);
  QEL_LOGD("lora hidden_size = %d", d.hidden_size);
  QEL_LOGD("lora kv_cache_size = %d", d.kv_cache_size);
  QEL_LOGD("lora lora_rank = %d", d.lora_rank);
  QEL_LOGD("lora lora_input_len = %d", d.lora_input_len);
  QEL_LOGD("lora target_modules = %d", d.target_modules);
  QEL_LOGD("lora lora_input_size = %d", d.lora_input_size);

  const int32_t chunk_num = ctx.setup.config.chunk_num;
  if (chunk_num != 1 && chunk_num != 2) {
    QEL_LOGE("load_model_config_by_json parse lora don't support chunk_num %d", chunk_num);
    return false;
  }
  std::string prompt[2], decode[2];
  // There is one weights file per graph half. With a single half, prompt[1] and decode[1] stay
  // empty when handed to the evaluation.
  ctx.lora_weights_files.assign(chunk_num, std::string());
  for (int c = 0; c < chunk_num; ++c) {
    if (!lora_file(lora.lora_dir, p.prompt_models, c, "prompt_models", &prompt[c]) ||
        !lora_file(lora.lora_dir, p.decode_models, c, "decode_models", &decode[c]) ||
        !lora_file(lora.lora_dir, p.lora_weights_bins, c, "lora_weights_bins", &ctx.lora_weights_files[c]))
      return false;
  }
  if (eval != nullptr) eval->set_model_paths(prompt[0], prompt[1], decode[0], decode[1]);
  QEL_LOGD("lora prompt_models path = %s", prompt[0].c_str());
  QEL_LOGD("lora decode_models path = %s", decode[0].c_str());
  QEL_LOGD("lora lora_merge0_path path = %s", ctx.lora_weights_files[0].c_str());
  return true;
}

}  // namespace

// release drops the context, record and evaluation before the new record is installed and init
// runs. If init fails, the caller gets 1.
int APUBackend3B::rebuild(std::unique_ptr<llm_params_record> record, const char* caller) {
  release();
  params_ = std::move(record);
  if (init() != 0) {
    QEL_LOGE("%s:init failed!", caller);
    return 1;
  }
  return 0;
}

int APUBackend3B::start_lora(const LoRA_config& lora) {
  return guard_entry(__func__, LLM_FAILURE, [&] { return start_adapter(lora); });
}

int APUBackend3B::start_adapter(const LoRA_config& lora) {
  const double start = now_ms();
  QEL_LOGD("start lora status.");
  if (!ctx_ || !params_) return 2;
  // Answers 2 without a context or record, and 9 for an unnamed adapter or a negative id.
  if (lora.name.empty() || lora.id < 0) return 9;

  // An adapter the running context already knows keeps the variant and context length it started with.
  const LoRA_config remembered = ctx_->lora_configs.emplace(lora.name, lora).first->second;
  auto record = std::make_unique<llm_params_record>(*params_);
  record->model_variant = remembered.model_variant;
  record->n_ctx = remembered.n_ctx;
  if (rebuild(std::move(record), "start_lora") != 0) return 1;

  apu_llm_context_3b& ctx = *ctx_;
  // destroy_context empties lora_configs during the rebuild, so only the adapter just started is
  // remembered afterwards.
  ctx.lora_configs[lora.name] = remembered;
  ctx.lora_name = lora.name;
  // The graphs load again, now as the adapted graphs.
  free_model_graphs(ctx);

  if (ctx.json) {
    if (!configure_from_json(ctx, eval_.get(), lora)) return 9;
  } else {
    ctx.lora_dims = builtin_lora_dims();
    ctx.lora_weights_files.clear();
    // Binary configuration: built-in dimensions, with each built-in weights file name appended
    // directly to lora_dir.
    for (const char* name : kBuiltinLoraWeightsFiles) ctx.lora_weights_files.push_back(lora.lora_dir + name);
  }
  if (!eval_) {
    QEL_LOGE("%s: apu eval is null.", "start_lora");
    return 9;
  }
  // Graphs load again from the adapter directory, using the paths set by configure_from_json for a
  // JSON configuration.
  if (eval_->load_model_graph(lora.lora_dir.c_str(), params_->model_variant) != 0) {
    QEL_LOGE("%s: nolk_load_model_internal failed", "start_lora");
    return 9;
  }

  const apu_lora_dims& d = ctx.lora_dims;
  const std::vector<int64_t> module_sizes = lora_target_module_sizes(d);
  // The dimensions must give exactly target_modules module sizes before any buffer is made.
  if (static_cast<int64_t>(module_sizes.size()) != d.target_modules) {
    QEL_LOGE("lora dim size: %ld, not equal target modules size: %d", static_cast<long>(module_sizes.size()),
             d.target_modules);
    return 9;
  }
  // Sizes are reported in 32 bits; dimensions that do not give a positive 32-bit size are refused.
  bool sizes_ok = d.lora_input_size >= 0 && d.lora_input_size <= kMaxLoraInputs;
  // Allowed values are an input count from 0 to 4096 and module sizes from 1 to INT32_MAX. If any
  // check fails, alloc_ok starts false and the first half answers 9.
  for (int64_t size : module_sizes) sizes_ok = sizes_ok && size > 0 && size <= INT32_MAX;
  // A binary configuration may name more graph halves than there are weights files.
  const int32_t halves = ctx.setup.config.chunk_num;
  if (halves < 1 || static_cast<size_t>(halves) > ctx.lora_weights_files.size()) {
    QEL_LOGE("load_model_config_by_json parse lora don't support chunk_num %d", halves);
    return 9;
  }
  ctx.lora_buffer_sizes.assign(module_sizes.begin(), module_sizes.end());

  // Each half gets lora_input_size buffers. Buffer j takes the size of module j modulo
  // target_modules: with 7 modules and 14 inputs, the seven sizes are used twice in order.
  for (int32_t c = 0; c < halves; ++c) {
    ctx.lora_buffers.emplace_back();
    auto& buffers = ctx.lora_buffers.back();
    std::vector<void*> data;
    std::vector<size_t> targets;
    bool alloc_ok = sizes_ok;
    for (int32_t j = 0; alloc_ok && j < d.lora_input_size; ++j) {
      const size_t size = ctx.lora_buffer_sizes[j % d.target_modules];
      buffers.push_back(std::make_unique<DmaBuffer>());
      DmaBuffer& buffer = *buffers.back();
      buffer.bind(ctx.allocator ? ctx.allocator->handle() : nullptr);
      // Allocation stops at the first failure. The failed buffer is already in the list, so
      // free_lora_buffers still reaches it.
      alloc_ok = buffer.alloc(kDmaHeapUncached, size) == 0 && buffer.map(size) == 0;
      data.push_back(buffer.data());
      targets.push_back(size);
    }
    if (!alloc_ok) {
      QEL_LOGE("%s: lora merge dmabuf alloc error.", "start_lora");
      return 9;
    }
    std::ifstream in;
    // The half's weights file fills the mapped buffers in list order, each up to its size in
    // targets.
    load_lora_bin(in, ctx.lora_weights_files[c]);
    if (!read_lora_weights(in, data, targets)) {
      QEL_LOGE("%s: lora merge dmabuf 0 alloc error.", "start_lora");
      return 9;
    }
  }
  QEL_LOGD("start lora successed,cost %0.3f ms.", now_ms() - start);
  return 0;
}

int APUBackend3B::release_lora(const LoRA_config& lora) {
  return guard_entry(__func__, LLM_FAILURE, [&] { return release_adapter(lora); });
}

// Answers 9 for an unnamed adapter, 2 without a context, 6 for a name not started, and 1 when the
// base graphs fail to load.
int APUBackend3B::release_adapter(const LoRA_config& lora) {
  QEL_LOGD("%s: start release lora\n", "release_lora");
  if (lora.name.empty()) return 9;
  if (!ctx_) return 2;
  apu_llm_context_3b& ctx = *ctx_;
  if (ctx.lora_configs.erase(lora.name) == 0) {
    QEL_LOGE(" lora release failed %s.", lora.name.c_str());
    return 6;
  }
  free_lora_buffers(ctx);
  ctx.lora_name.clear();
  // The adapted graphs expect the adapter inputs just freed: go back to the base model's graphs.
  free_model_graphs(ctx);
  if (eval_) {
    const apu_eval_params& base = ctx.setup.main_params;
    // Only a JSON configuration restores the main record's graph paths. A binary configuration
    // loads from the model directory with the paths already held.
    if (ctx.json)
      eval_->set_model_paths(base.prompt_models[0], base.prompt_models[1], base.decode_models[0],
                             base.decode_models[1]);
    if (eval_->load_model_graph(ctx.model_dir.c_str(), params_->model_variant) != 0) {
      QEL_LOGE("%s: nolk_load_model_internal failed", "release_lora");
      return 1;
    }
  }
  QEL_LOGD("%s: release lora success\n", "release_lora");
  return 0;
}

int APUBackend3B::config_default(const char* model_variant) {
  return guard_entry(__func__, LLM_FAILURE, [&] { return restore_default(model_variant); });
}

// Answers 2 without a context or record. The conversation is reset first, with its result not
// checked; a null variant keeps the current one, and the backend is then rebuilt on the copied
// record.
int APUBackend3B::restore_default(const char* model_variant) {
  QEL_LOGD("lora config_default status");
  if (!ctx_ || !params_) return 2;
  llm_reset();
  auto record = std::make_unique<llm_params_record>(*params_);
  if (model_variant != nullptr) record->model_variant = model_variant;
  return rebuild(std::move(record), "config_default");
}

}  // namespace qel
