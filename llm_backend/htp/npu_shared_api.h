// Weight-shared graph calls of the HTP NPU wrapper library (libnolk_npu_network.so, linked by name).
// Each returns 0 on success, any other value is the wrapper's failure code.
#pragma once

#include <cstdint>

namespace qel {

// One registered tensor: descriptor of its shared buffer, its byte offset there, and the buffer's size
// as requested at allocation.
struct ion_tensor_entry {
  int32_t fd;
  int32_t buffer_offset;
  int32_t size;
};

}  // namespace qel

extern "C" {

const char* nolk_npu_version();
// Loads serialized file `path` with one graph per description path; graph_ids[k] names the k-th.
int nolk_npu_init_weights_shared(void** handle, const char* path, int zero, const char** param_paths,
                                 void* reserved, const void* options, const int* graph_ids, int count,
                                 uint64_t* shared_slot, uint64_t init_size);
int nolk_npu_deinit_weights_shared(void** handle);
// Null outputs keep the graph's current output registration.
int nolk_npu_register_ion_tensor_fd_shared(void* handle, int graph_id, const qel::ion_tensor_entry* inputs,
                                           int input_count, const qel::ion_tensor_entry* outputs, int output_count);
int nolk_npu_deregister_ion_tensor_fd_shared_common(void* handle, int graph_id, int inputs_only);
int nolk_npu_excute_weights_shared(void* handle, int graph_id);
int nolk_npu_init_apply_lora(void* handle, int graph_id, const char* path, int zero);
}
