// Model context of the HTP backends: the graph set read from the model's description files, the io
// buffers and their roles, the weight-shared graph pairs loaded on the NPU and their binding to the
// KV cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "llm_backend/htp/binary_gate.h"
#include "llm_backend/htp/kv_binding.h"
#include "llm_backend/htp/model_shared.h"
#include "llm_backend/common/thread_pool.h"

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
  kv_cache* cache() const { return cache_; }

  // One forward pass of the whole model for the current status; 1 ok, 0 failure (logged).
  void set_status(Status st);
  int run(const int* ids, int n_past, int n_tokens);
  int run_inference(const int* ids, int n_past, int n_tokens);
  int bert_patch(const int* ids, int n_past, int n_tokens);
  // Writes token ids or embedding rows, masks and rotary rows of one pass into the graph inputs.
  int prep_ios(Status st, const int* ids, int n_tokens, int n_past);
  int word2vec(Status st, const int* ids, int n_tokens);
  // Moves the io registration of every model to pair `idx` (0 prefill graphs, 1 kv graphs) unless it
  // is there already: 1 ok, 0 failure (logged with `op`).
  int use_pair(int idx, const char* op);

  // Cache update jobs of one graph after its pass, appended to `jobs`; `cursor` ends after the graph's
  // bound layers. The number of jobs in the list; 0 (logged) without a cache or when the graph writes
  // no cache rows, and 0 when the pass needs none; -1 when they cannot be built (logged).
  int32_t construct_kvcache_update_tasks_compact(Status st, const std::string& graph, int32_t t, int32_t& cursor,
                                                 std::vector<std::function<void()>>& jobs, bool, bool z, int32_t);
  // Builds the batch with the current status and queues it; false when it cannot be built (logged).
  bool submit_update_tasks(Status st, const std::string& graph, int32_t t, int32_t& cursor, bool patch, bool z);
  // One graph's share of the jobs a pass queues: `count` jobs, in list order after the previous
  // batch's; `cursor` is where the graph's bound layers end.
  struct update_batch {
    const std::string* graph;
    size_t count;
    int32_t cursor;
  };
  // Closes the gate each batch opens on completion and queues every batch's jobs together: all of them
  // run or none. False (logged), with every gate and count as they were, when they cannot be queued.
  bool queue_update_tasks(const std::vector<update_batch>& batches, const std::vector<std::function<void()>>& jobs,
                          bool patch);
  // Advances the graph's past-key and past-value inputs by one position and registers them again:
  // 0 ok, -1 failure.
  int32_t shift_offset_compact(const std::string& graph);
  // After a prompt pass whose outputs and windows differ in layer stride in the same buffers: moves
  // every layer's t prompt rows into its window on this thread (nothing to do when the strides agree:
  // the graphs' jobs move the rows). False when the windows cannot take them (logged).
  bool prompt_windows_relaid(int32_t t, bool z);
  // Waits for the graph's update batch; false (logged with `op`) when a job of the graph failed since
  // the last reset, so the windows do not hold what the graph would read.
  bool pass_gate(const std::string& graph, const char* op);
  // Whether a decode step of t tokens still fits the zero-copy slack of every decode window.
  bool zero_copy_room(int32_t t) const;

  // Dequantised logits of the last pass: one row into `out` (room for `capacity` floats), or all rows.
  int get_dequant_logits(unsigned index, float* out, int n_tokens, size_t capacity);
  int get_dequant_all_logits(unsigned index, float* out, size_t capacity);
  // One LoRA file per part, in graph order: 1 ok, 0 at the first failure.
  int apply_lora(const std::vector<std::string>& lora_paths);
  // Returns io registrations and the zero-copy input offsets to their state after loading.
  void reset_model_tensors();
  // Brings the cache-update jobs to rest: with zero-copy bundles waits for every decode graph's
  // batch, otherwise drops the queued jobs, waits for running ones and opens every gate.
  void reset_thread_pool();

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
  int32_t shift_total = 0;
  // Written to the graphs' "lora_alpha" input on every pass: 2 lets the applied adapter weigh in, 0
  // (after the adapter is released) leaves the base model.
  uint16_t lora_alpha = 2;
  int registered_pair = 0;  // the pair whose io tensors are registered with the NPU wrapper; -1 unknown
  // Held by pointer so the destructor can stop the workers before anything they use is freed.
  std::unique_ptr<ThreadPool> pool = std::make_unique<ThreadPool>();

 private:
  bool load_embedding_tables();
  bool load_part(size_t part, int32_t& layers);
  // Whether the input is a cache window whose offset the zero-copy shifts move.
  static bool shifted_input(const graph_tensor& t);

  // The kv graphs' input offsets as loaded: a reset returns to them whatever shifts ran or failed.
  std::map<std::string, std::vector<int32_t>> loaded_offsets_;

  kv_cache* cache_;
  bool valid_ = false;
  // The configuration's names, owned here so the copied configuration outlives the caller's strings.
  std::string model_dir_, suffix_, param_files_, bin_files_, table_, table_alt_, table_dec_;
};

}  // namespace qel
