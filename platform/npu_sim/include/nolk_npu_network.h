// Entry points of the HTP wrapper stand-in (libnolk_npu_network.so) used by the HTP backend: weight-
// shared graph sets, ION buffer registration and execution. All return 0 on success.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {

// One registered tensor: the descriptor of its ION buffer, the tensor's byte offset in it, and the
// buffer's size as requested at allocation.
struct ion_tensor_entry {
  int32_t fd;
  int32_t buffer_offset;
  int32_t size;
};

int nolk_npu_env_unsignedinit(int backend, const char* runtime, const char* dir);
int nolk_npu_env_deinit();
void nolk_npu_debug_level(int level);
const char* nolk_npu_version();
// Loads the serialized file `path` with one graph per `.param` path; graph ids[k] is the k-th path.
int nolk_npu_init_weights_shared(void** handle, const char* path, int zero, const char** param_paths,
                                 void* reserved, const void* options, const int* graph_ids, int count,
                                 uint64_t* shared_slot, uint64_t init_size);
int nolk_npu_deinit_weights_shared(void** handle);
// Outputs may be null: the graph keeps its current output registration.
int nolk_npu_register_ion_tensor_fd_shared(void* handle, int graph_id, const ion_tensor_entry* inputs,
                                           int input_count, const ion_tensor_entry* outputs, int output_count);
int nolk_npu_deregister_ion_tensor_fd_shared_common(void* handle, int graph_id, int inputs_only);
int nolk_npu_excute_weights_shared(void* handle, int graph_id);
int nolk_npu_init_apply_lora(void* handle, int graph_id, const char* path, int zero);

// Flat model functions: one model per handle, its tensors registered as lists of ION descriptors.
// Recording stand-ins (npu_sim::flat_calls); they load and execute nothing.
int nolk_npu_env_init(int backend, const char* runtime, const char* dir);
int nolk_npu_init(void** handle, const char* model_path, int zero0, const char* param_path, int zero1, int zero2,
                  int level, int zero3);
// `options`: 14 32-bit words.
int nolk_npu_init_common(void** handle, const char* model_path, int zero0, const char* param_path, int zero1,
                         const void* options);
int nolk_npu_deinit_common(void** handle);
int nolk_npu_excute_common_usefd(void* handle, int zero0, const std::vector<int32_t>* inputs, int zero1,
                                 const std::vector<int32_t>* outputs);
int nolk_npu_register_ion_tensor(void* handle, const std::vector<int32_t>* inputs,
                                 const std::vector<int32_t>* outputs);
int nolk_npu_deregister_ion_tensor(void* handle);
int nolk_npu_exchange_tensor(void* handle, const int32_t* sources, const int32_t* targets, int count);
}
