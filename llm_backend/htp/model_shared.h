// Weight-shared model files: loading a serialized file with its graphs through the NPU wrapper, the
// pair of graphs (prefill, kv) it holds, and read-only mapping of model data files.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "llm_backend/htp/graph_param.h"

namespace qel {

struct ion_tensor_entry;

// Whether the wrapper can deregister the inputs of a graph alone; set when a model context is built.
extern bool inputs_only_supported;

struct mapped_file {
  int fd = -1;
  uint64_t length = 0;
  void* address = nullptr;
};

// Maps the whole file read-only: 1 ok, 0 failure (logged).
int map_model_file(const std::string& path, mapped_file& file);
int unmap_model_file(const std::string& path, mapped_file& file);

// Load one serialized file with the graphs of `param_paths` (graph id k = path k): 1 ok, 0 failure.
int nolk_htp_load_model_shared(void** handle, uint64_t* shared_slot, const char* file, const char* param0,
                               const char* param1, uint64_t init_size, uint32_t perf_level);
int nolk_htp_load_multi_graph_model_shared(void** handle, uint64_t* shared_slot, const char* file,
                                           const char** param_paths, int count, uint64_t init_size,
                                           uint32_t perf_level);

// The two graphs of one loaded file: index 0 the prefill graph, 1 the kv graph, run on the wrapper
// as graph base_graph_id + index.
class llama_model_shared {
 public:
  llama_model_shared(void* handle, const std::string& prefill_graph, const std::string& kv_graph,
                     graph_descriptions& graphs);
  ~llama_model_shared() = default;
  llama_model_shared(const llama_model_shared&) = delete;
  llama_model_shared& operator=(const llama_model_shared&) = delete;

  int register_io_tensors(int idx);
  int deregister_io_tensors(int idx);
  int register_inputs(int first);
  int deregister_inputs(int first);
  // When the registrations are not known (after a failed registration, which leaves the object
  // invalid, or a failed switch): drops those of both graphs and registers graph `idx` whole. 1 ok
  // (valid again); 0 failure (logged), and always for a model that is invalid for another reason.
  int recover_registration(int idx);
  int forward(int idx);
  int init_apply_lora(int idx, const std::vector<std::string>& paths, size_t pos);
  int release();

  bool valid() const { return valid_; }
  void* handle() const { return handle_; }
  const std::string& graph_name(int idx) const { return graph_names_[idx]; }
  int base_graph_id = 0;

 private:
  bool usable(const char* op, int idx) const;
  // Entries of the graph's tensors; false (logged) when a tensor has no buffer.
  bool entries(const char* op, const std::vector<graph_tensor>* list, std::vector<ion_tensor_entry>& out) const;
  int do_register(const char* op, int idx, bool with_outputs);

  bool valid_ = false;
  bool registration_failed_ = false;  // the only cause of invalidity a new registration mends
  void* handle_ = nullptr;
  std::vector<std::string> graph_names_;
  std::unordered_map<std::string, std::vector<graph_tensor>*> inputs_, outputs_;
};

}  // namespace qel
