// Flat model calls of the HTP NPU wrapper library (libnolk_npu_network.so, linked by name): one model per
// handle, its tensors registered as lists of ION descriptors. Each returns 0 on success.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {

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
