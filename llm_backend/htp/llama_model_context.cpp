/*
 * Builds and tears down the model context. The constructor copies the configuration and its name
 * strings, reads the graph set, and creates one gate and one pending-job counter per graph. It
 * also sets up the io tensors and picks the base graph id from the context length. init_context
 * then maps the embedding tables, loads each serialized file with its prefill and kv graphs, binds
 * both to the KV cache, registers their io tensors, records the kv graphs' loaded input offsets
 * and starts the worker pool. The destructor stops the pool first, then unmaps the table and
 * deregisters and releases each model.
 */
#include "llm_backend/htp/llama_model_context.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "base/file/open_file.h"
#include "llm_backend/apu/apu_descramble.h"
#include "llm_backend/apu/descramble_seed.h"
#include "llm_backend/common/guarded_call.h"
#include "llm_backend/htp/elapsed_ms.h"
#include "llm_backend/htp/htp_env.h"
#include "llm_backend/htp/htp_trace.h"
#include "llm_backend/htp/npu_shared_api.h"

namespace qel {

namespace {

// Keeps a copy of a configured name and points the configuration at it; null stays null.
const char* own(const char* name, std::string& store) {
  if (name == nullptr) return nullptr;
  store = name;
  return store.c_str();
}

constexpr int kPoolMode = 2;

}  // namespace

llama_model_context::llama_model_context(const llama_context_config& config, kv_cache* cache)
    : cfg(config), cache_(cache) {
  // This runs before load_graph_set reads cfg, so every later read of a name goes through the
  // context's own copies.
  cfg.model_dir = own(config.model_dir, model_dir_);
  cfg.context_suffix = own(config.context_suffix, suffix_);
  cfg.param_files = own(config.param_files, param_files_);
  cfg.bin_files = own(config.bin_files, bin_files_);
  cfg.embedding_table = own(config.embedding_table, table_);
  cfg.embedding_table_alt = own(config.embedding_table_alt, table_alt_);
  cfg.embedding_table_dec = own(config.embedding_table_dec, table_dec_);
  // A failed read returns with valid_ still false, so init_context refuses to run.
  if (!load_graph_set(cfg, graphs)) return;
  // Creates one gate and one counter per graph name. The update-task code looks them up with at(),
  // which throws for any graph that is not listed here.
  for (const std::string& name : graphs.graphs.graph_names) {
    m_lock.emplace(name, std::make_unique<BinaryGate>());
    pending_jobs.emplace(name, std::make_unique<std::atomic<int>>(0));
  }
  if (init_io_tensors(graphs, cfg, geometry, roles) != 1) {
    QEL_LOGE("%s: failed to init all io-tensors", "llama_model_context");
    return;
  }
  // The NPU library version decides whether inputs can be registered and deregistered on their
  // own. The warning prints an empty string when the version is null.
  const char* version = nolk_npu_version();
  inputs_only_supported = version_supports_inputs_only(version);
  if (inputs_only_supported) {
    QEL_LOGD("%s: nolknpu-version: %s, supporting reg-dereg inputs-only", "llama_model_context", version);
  } else {
    QEL_LOGW("%s: nolknpu-version: %s, not supporting reg-dereg inputs-only", "llama_model_context",
             version != nullptr ? version : "");
  }
  ctx_len = ctx_len_from_suffix(cfg.context_suffix);
  // An unknown length loads the first graph pair; the table itself stays as shipped. Without every
  // variant file each part loads as one graph pair (ids 0 and 1), whatever length the suffix names.
  int table_id = 0;
  // When the variant lists are present and base_graph_of_ctx_len recognises the length, its
  // table_id is used. Without param_paths_512 the id stays 0, even for a recognised length.
  base_graph_id = base_graph_of_ctx_len(ctx_len, &table_id) && !graphs.param_paths_512.empty() ? table_id : 0;
  QEL_LOGD("%s: ctx-len: %d, base_graph_id: %d", "llama_model_context", ctx_len, base_graph_id);
  // Set last, so any early return above leaves the context invalid.
  valid_ = true;
}

llama_model_context::~llama_model_context() {
  QEL_LOGI("%s: releasing llama-model-context resources", "~llama_model_context");
  // Jobs still running write into the cache and take gates: they end before anything is released.
  pool.reset();
  if (embedding.address != nullptr && unmap_model_file(embedding_path, embedding) != 1) {
    QEL_LOGE("%s: unmap file %s failed", "~llama_model_context", embedding_path.c_str());
  }
  for (auto& model : models) {
    const char* first = model->graph_name(0).c_str();
    const char* second = model->graph_name(1).c_str();
    // Only valid models deregister, using the pair that is currently registered. Release runs
    // whatever that result was.
    if (model->valid() && model->deregister_io_tensors(registered_pair) != 1) {
      QEL_LOGE("%s: deregister iots of graph %s and %s failed", "~llama_model_context", first, second);
    }
    if (model->release() == 1) {
      QEL_LOGI("%s: graph %s and %s released", "~llama_model_context", first, second);
    } else {
      QEL_LOGE("%s: release graph %s and %s failed", "~llama_model_context", first, second);
    }
  }
}

bool llama_model_context::load_embedding_tables() {
  // If neither table name is given, there is nothing to map, and this is not an error.
  if (!name_given(cfg.embedding_table) && !name_given(cfg.embedding_table_alt)) return true;
  const std::string dir = cfg.model_dir;
  const std::string alt = name_given(cfg.embedding_table_alt) ? dir + "/" + cfg.embedding_table_alt : "";
  // The alternate table is used when it exists as a regular file. Otherwise the main name is used.
  // If only the alternate was named, it is still tried, so the mapping fails and logs its path.
  if (!alt.empty() && nolkfile::regular_file(alt)) {
    embedding_path = alt;
  } else if (name_given(cfg.embedding_table)) {
    embedding_path = dir + "/" + cfg.embedding_table;
  } else {
    embedding_path = alt;
  }
  if (map_model_file(embedding_path, embedding) != 1) {
    QEL_LOGE("%s: mmap file %s failed", "init_context", embedding_path.c_str());
    return false;
  }
  QEL_LOGD("%s: mmap file %s loaded", "init_context", embedding_path.c_str());
  // The decode table is optional and is read fully into memory only when it is named.
  if (!name_given(cfg.embedding_table_dec)) return true;
  const std::string dec = dir + "/" + cfg.embedding_table_dec;
  std::ifstream file;
  const nolkfile::Opened opened = nolkfile::open_regular("init_context", log_refused, file, dec);
  if (opened == nolkfile::Opened::kNoMemory) return false;  // not a missing table: the model needs it
  // A missing decode table only produces a warning. Loading continues and embd_tbl_dec stays
  // empty.
  if (opened == nolkfile::Opened::kMissing) {
    QEL_LOGW("%s: cannot open file %s", "init_context", dec.c_str());
    return true;
  }
  embd_tbl_dec.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  descrambleModelGraph(embd_tbl_dec.data(), embd_tbl_dec.size(), kDescrambleSeed);
  QEL_LOGD("%s: embd_tbl_dec file %s loaded", "init_context", dec.c_str());
  return true;
}

int llama_model_context::load_sbin_shared(void** handle, const char* file, const char* param0, const char* param1) {
  // All four arguments are required; a null one returns 0 before the NPU call.
  if (handle == nullptr || file == nullptr || param0 == nullptr || param1 == nullptr) {
    QEL_LOGE("%s: input arg is nullptr", __func__);
    return 0;
  }
  if (nolk_htp_load_model_shared(handle, &cfg.npu_shared_slot, file, param0, param1, cfg.npu_init_size,
                                 cfg.perf_level) != 1) {
    QEL_LOGE("%s: fail to load shared: sbin(%s), param0(%s), param1(%s)", __func__, file, param0, param1);
    return 0;
  }
  return 1;
}

bool llama_model_context::load_part(size_t i, int32_t& layers) {
  const std::string& bin = graphs.bin_paths[i];
  void* handle = nullptr;
  // Without the 512 variant list, each file has one pair of descriptions at 2i and 2i+1. With it,
  // six paths are gathered in the order 2048, 1024, 512, each as prefill then kv.
  if (graphs.param_paths_512.empty()) {
    if (load_sbin_shared(&handle, bin.c_str(), graphs.param_paths[2 * i].c_str(),
                         graphs.param_paths[2 * i + 1].c_str()) != 1) {
      QEL_LOGE("%s: load_sbin_shared failed", "init_context");
      return false;
    }
  } else {
    const char* paths[6];
    const std::vector<std::string>* lists[3] = {&graphs.param_paths_2048, &graphs.param_paths_1024,
                                                &graphs.param_paths_512};
    for (int v = 0; v < 3; ++v) {
      paths[2 * v] = (*lists[v])[2 * i].c_str();
      paths[2 * v + 1] = (*lists[v])[2 * i + 1].c_str();
    }
    if (nolk_htp_load_multi_graph_model_shared(&handle, &cfg.npu_shared_slot, bin.c_str(), paths, 6,
                                               cfg.npu_init_size, cfg.perf_level) != 1) {
      QEL_LOGE("%s: fail to load shared: sbin(%s)", "load_multi_graph_shared_sbin", bin.c_str());
      QEL_LOGE("%s: load_multi_graph_shared_sbin failed", "init_context");
      return false;
    }
  }
  const std::string& prefill = graphs.graphs.graph_names[2 * i];
  const std::string& kv_graph = graphs.graphs.graph_names[2 * i + 1];
  // Graph names follow the same pairing (2i is the prefill graph, 2i+1 the kv graph), and both
  // names map to the one model.
  models.push_back(std::make_unique<llama_model_shared>(handle, prefill, kv_graph, graphs.graphs));
  llama_model_shared* model = models.back().get();
  model->base_graph_id = base_graph_id;
  model_by_graph[prefill] = model;
  model_by_graph[kv_graph] = model;

  // A nonzero patch size binds the prefill graph for patch passes instead of prompt passes.
  const Status prompt = cfg.bert_patch_size != 0 ? kPatchPass : kPromptPass;
  int32_t prefill_layers = 0, kv_layers = 0;
  // Both graphs of this part are bound starting at the same layer. Only the kv graph's count
  // advances `layers`, which sets where the next part starts.
  if (bind_kvcache_compact(graphs.graphs, cfg, cache_, kv, prefill, prompt, layers, layers, prefill_layers) != 1) {
    QEL_LOGE("%s: failed to bind kvcache with %s-model's io-tensors", "init_context", "bert");
    return false;
  }
  if (bind_kvcache_compact(graphs.graphs, cfg, cache_, kv, kv_graph, kDecodePass, layers, layers, kv_layers) != 1) {
    QEL_LOGE("%s: failed to bind kvcache with %s-model's io-tensors", "init_context", "kvcache");
    return false;
  }
  layers += kv_layers;
  // Registers the pair given by registered_pair, which is the same pair the destructor later
  // deregisters.
  if (model->register_io_tensors(registered_pair) != 1) {
    QEL_LOGE("%s: model register io tensors failed", "init_context");
    return false;
  }
  return true;
}

int llama_model_context::init_context() {
  if (!valid_) {
    QEL_LOGE("%s: llama_model_context is not valid", "init_context");
    return 0;
  }
  const auto start = clock_type::now();
  QEL_LOGD("%s: start loading files", "init_context");
  if (!load_embedding_tables()) return 0;
  // Two description files per serialized file: prefill graph, then kv graph.
  const size_t parts = graphs.bin_paths.size();
  // For example, 3 serialized files need 6 param files. The check runs before any load, so
  // load_part's index 2i+1 stays within param_paths.
  if (graphs.param_paths.size() != 2 * parts) {
    QEL_LOGE("%s: %d param files do not pair with %d serialized files", "init_context",
             static_cast<int>(graphs.param_paths.size()), static_cast<int>(parts));
    return 0;
  }
  int32_t layers = 0;
  for (size_t i = 0; i < parts; ++i) {
    // A failed part stops the loop; the parts already loaded stay in models.
    if (!load_part(i, layers)) return 0;
  }
  QEL_LOGD("%s: total bin-loading time: %f ms", "init_context", ms_since(start));
  if (setup_ios(graphs, cfg, roles) != 1) {
    QEL_LOGE("%s: failed to setup every io-tensor in context", "init_context");
    return 0;
  }
  // Records each kv graph's input offsets as loaded, before any zero-copy shift moves them.
  for (const std::string& graph : graphs.kv_graphs) {
    std::vector<int32_t>& offsets = loaded_offsets_[graph];
    for (const graph_tensor& t : graphs.graphs.input_tensors[graph]) offsets.push_back(t.buffer_offset);
  }
  QEL_LOGD("%s: starting thread pool with %d threads", "init_context", static_cast<int>(cfg.n_threads));
  // Started last, so no update job can run before the io tensors and offsets are set up.
  if (!pool->Start(static_cast<int>(cfg.n_threads), false, kPoolMode)) {
    QEL_LOGE("%s: failed to start the thread pool", "init_context");
    return 0;
  }
  QEL_LOGD("%s: finished", "init_context");
  QEL_LOGT("%s: total time: %f ms", "init_context", ms_since(start));
  return 1;
}

}  // namespace qel
