// Entry points of the APU wrapper stand-in (libnolk_npu_network_v1.so), for tests that drive it by
// hand. The backend binds the same names at run time by dlsym and needs no header.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
int nolk_npu_env_init(int backend, const char* runtime, const char* dir);
int nolk_npu_init_mtk_large_common(void** handle, const char* path_or_buffer, uint32_t size,
                                   const char* extra, int32_t zero, const void* options);
int nolk_npu_deinit_common(void** slot);
int nolk_npu_excute_common_usefd(void* handle, void** in_addrs, int* in_fds, void** out_addrs, int* out_fds);
int nolk_npu_excute_common_usefd_v2(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                    void** out_addrs, int* out_fds);
int nolk_npu_excute_common_usefd_v3(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                    int* in_sizes, void** out_addrs, int* out_fds);
const char* nolk_npu_version();
void nolk_npu_debug_level(int level);
int nolk_supportDmaFileBackend();
void* nolk_CreateDmabufHeapBufferAllocator();
void nolk_FreeDmabufHeapBufferAllocator(void* allocator);
int nolk_DmabufHeapAlloc(void* allocator, const char* heap, size_t size, unsigned int flags, uint64_t legacy);
int nolk_DmabufHeapCpuSyncEnd(void* allocator, int fd, uint64_t legacy);
int nolk_DmabufHeapCpuSyncStart(void* allocator, int fd, uint64_t legacy);
int nolk_DmabufHeapAllocFileBackend(void* allocator, const char* heap, const char* path, int32_t zero);
}
