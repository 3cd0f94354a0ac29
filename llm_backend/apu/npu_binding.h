// The NPU wrapper library (libnolk_npu_network_v1) is not linked: it is opened by path the first time any
// of its functions is needed, and its functions are bound by name into one process-wide table. Each
// wrapper below bears the name of the function it calls; it binds the table if needed and returns its
// "missing" value without calling anything when its slot is empty (library not opened, or the name not
// found). These are C++ functions of this library, so they never interpose the wrapper library's own
// C symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel {

// The options record the wrapper library expects when it loads a model graph (56 bytes, little-endian).
struct NpuLoadOptions {
  int32_t power;
  int32_t reserved_4;
  int32_t mode;  // always 5
  uint8_t reserved_12[28];
  int32_t flag;  // always 1
  uint8_t reserved_44[12];
};
static_assert(sizeof(NpuLoadOptions) == 56, "the load options are a 56-byte wire record");
static_assert(offsetof(NpuLoadOptions, mode) == 8 && offsetof(NpuLoadOptions, flag) == 40,
              "load option fields at their wire offsets");

// Number of names bound, in slot order.
constexpr int kNpuFunctionCount = 23;
extern const char* const kNpuFunctionNames[kNpuFunctionCount];

// Stores the path the table is bound from. It is read when the table is bound: at the first call, or
// at the next call after this one when the library had not opened.
void npu_set_library_name(const std::string& path);

int nolk_npu_env_init(int backend, const char* runtime_library, const char* directory);
int nolk_npu_init_mtk_large_common(void** handle, const char* path_or_buffer, uint32_t buffer_size,
                                   const char* extra, int32_t zero, NpuLoadOptions* options);
int nolk_npu_deinit_common(void** handle_slot);
int nolk_npu_excute_common(void* handle, void* inputs, void* outputs);
int nolk_npu_excute_common_usefd(void* handle, void** in_addrs, int* in_fds, void** out_addrs, int* out_fds);
int nolk_npu_excute_common_usefd_v2(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                    void** out_addrs, int* out_fds);
int nolk_npu_excute_common_usefd_v3(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                    int* in_sizes, void** out_addrs, int* out_fds);
// Never null: "" when unbound.
const char* nolk_npu_version();
void nolk_npu_debug_level(int level);
void* nolk_CreateDmabufHeapBufferAllocator();
void nolk_FreeDmabufHeapBufferAllocator(void* allocator);
int nolk_DmabufHeapAlloc(void* allocator, const char* heap, size_t size, uint32_t flags, uint64_t legacy);

}  // namespace qel
