// The NPU routines the APU backends use: environment start-up, loading one compiled graph, and the
// synchronous execution forms over dma-buf descriptors. Each returns true on success and logs its own
// failure; the caller adds a message naming the graph.
#pragma once

#include <cstdint>
#include <string>

namespace qel {

// Where every APU backend finds the Neuron runtime; backend 1 of the wrapper library selects it.
extern const char kNeuronRuntimeLibrary[];

// Points the wrapper table at `npu_library_path` and starts the NPU environment.
bool nolk_env_init(const std::string& npu_library_path);

// Loads a graph file into `*handle_slot` with the given APU power.
bool nolk_load_model_internal(void** handle_slot, const char* path, int apu_power);
// The same from a buffer that holds the whole graph file.
bool nolk_load_model_buffer_internal(void** handle_slot, const char* buffer, uint32_t size, int apu_power);

// Input and output lists are parallel arrays in the graph's tensor order: CPU addresses and descriptors
// of the dma-bufs, and for v2/v3 each input's byte offset (and for v3 its byte length).
bool nolk_model_eval_usefd_internal(void* handle, void** in_addrs, int* in_fds, void** out_addrs, int* out_fds);
bool nolk_model_eval_usefd_v2_internal(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                       void** out_addrs, int* out_fds);
bool nolk_model_eval_usefd_v3_internal(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                       int* in_sizes, void** out_addrs, int* out_fds);
bool nolk_model_eval_common_internal(void* handle, void* inputs, void* outputs);

}  // namespace qel
