// Model context of the HTP backends: the graph set read from the model's description files, the io
// buffers and their roles, the weight-shared graph pairs loaded on the NPU and their binding to the
// KV cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/htp/binary_gate.h"
#include "llm_backend/htp/kv_binding.h"
#include "llm_backend/htp/model_shared.h"
#include "llm_backend/htp/thread_pool.h"

namespace qel {

class llama_model_context {
 public:
  // Reads the model's description files; valid() tells whether it succeeded. `cache` is not owned.
  llama_model_context(const llama_context_config& config, kv_cache* cache);
  ~llama_model_context();
  llama_model_context(const llama_model_context&) = delete;
  llama_model_context& operator=(const llama_model_context&) = delete;

  // Maps the embedding tables, loads every serialized file with its graphs, binds the KV cache,
  // registers the prefill graphs' buffers, sorts the io roles and starts the worker pool. 1 ok, 0
  // failure (what was loaded stays for the destructor).
  int init_context();

  // Loads one serialized file with its prefill and kv graph descriptions: 1 ok, 0 failure.
  int load_sbin_shared(void** handle, const char* file, const char* param0, const char* param1);

  bool valid() const { return valid_; }
  kv_geometry* kv_geometry_block() { return &geometry; }

  llama_context_config cfg;
  graph_set graphs;
  io_tensor_roles roles;
  kv_bindings kv;
  kv_geometry geometry;
  int ctx_len = 0;
  int base_graph_id = 0;
  Status status = kPromptPass;
  int embd_dec_width = 32;
  std::map<std::string, std::unique_ptr<BinaryGate>> m_lock;
  std::map<std::string, std::unique_ptr<std::atomic<int>>> pending_jobs;
  std::vector<std::unique_ptr<llama_model_shared>> models;
  std::map<std::string, llama_model_shared*> model_by_graph;
  mapped_file embedding;
  std::string embedding_path;
  std::vector<char> embd_tbl_dec;
  ThreadPool pool;

 private:
  bool load_embedding_tables();
  bool load_part(size_t part, int32_t& layers);

  kv_cache* cache_;
  bool valid_ = false;
  // The configuration's names, owned here so the copied configuration outlives the caller's strings.
  std::string model_dir_, suffix_, param_files_, bin_files_, table_, table_alt_, table_dec_;
};

}  // namespace qel
