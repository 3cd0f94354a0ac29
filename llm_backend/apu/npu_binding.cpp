#include "llm_backend/apu/npu_binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <iterator>

#include "llm_backend/common/qel_log.h"

namespace qel {

const char* const kNpuFunctionNames[kNpuFunctionCount] = {
    "nolk_npu_env_init",
    "nolk_npu_env_unsignedinit",
    "nolk_npu_env_deinit",
    "nolk_npu_init",
    "nolk_npu_init_common",
    "nolk_npu_init_mtk_large_common",
    "nolk_npu_deinit",
    "nolk_npu_deinit_common",
    "nolk_npu_excute",
    "nolk_npu_excute_usefd",
    "nolk_npu_excute_common",
    "nolk_npu_excute_common_usefd",
    "nolk_npu_excute_common_usefd_v2",
    "nolk_npu_excute_common_usefd_v3",
    "nolk_npu_version",
    "nolk_npu_debug_level",
    "nolk_supportDmaFileBackend",
    "nolk_CreateDmabufHeapBufferAllocator",
    "nolk_FreeDmabufHeapBufferAllocator",
    "nolk_DmabufHeapAlloc",
    "nolk_DmabufHeapCpuSyncEnd",
    "nolk_DmabufHeapCpuSyncStart",
    "nolk_DmabufHeapAllocFileBackend",
};

namespace {

enum Slot {
  kEnvInit = 0,
  kInitMtkLargeCommon = 5,
  kDeinitCommon = 7,
  kExcuteCommon = 10,
  kExcuteCommonUsefd = 11,
  kExcuteCommonUsefdV2 = 12,
  kExcuteCommonUsefdV3 = 13,
  kVersion = 14,
  kDebugLevel = 15,
  kCreateAllocator = 17,
  kFreeAllocator = 18,
  kHeapAlloc = 19,
};

std::string& library_path() {
  static std::string path;
  return path;
}

// Bound once per process; a library that fails to open is never tried again. Closed at process exit.
class NpuFunctionTable {
 public:
  NpuFunctionTable() {
    const std::string& path = library_path();
    // An empty path would make dlopen return the program itself.
    handle_ = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW);
    if (!handle_) {
      QEL_LOGE("dlopen %s failed\n", path.c_str());
      return;
    }
    for (int i = 0; i < kNpuFunctionCount; ++i) {
      slots_[i] = dlsym(handle_, kNpuFunctionNames[i]);
      if (!slots_[i]) QEL_LOGE("Unable to open Neuron Runtime function [%s]\n", kNpuFunctionNames[i]);
    }
  }
  // Calls made by later exit handlers then get the "missing" results instead of unmapped code.
  ~NpuFunctionTable() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    std::fill(std::begin(slots_), std::end(slots_), nullptr);
  }
  NpuFunctionTable(const NpuFunctionTable&) = delete;
  NpuFunctionTable& operator=(const NpuFunctionTable&) = delete;

  void* slot(int i) const { return slots_[i]; }

 private:
  void* slots_[kNpuFunctionCount] = {};
  void* handle_ = nullptr;
};

const NpuFunctionTable& npu_table() {
  static const NpuFunctionTable table;
  return table;
}

// The slot as a function of type Fn, or null.
template <typename Fn>
Fn bound(int slot) {
  return reinterpret_cast<Fn>(npu_table().slot(slot));
}

}  // namespace

void npu_set_library_name(const std::string& path) {
  library_path() = path;
  QEL_LOGD("set nolk npu libname: %s\n", path.c_str());
}

int nolk_npu_env_init(int backend, const char* runtime_library, const char* directory) {
  auto fn = bound<int (*)(int, const char*, const char*)>(kEnvInit);
  return fn ? fn(backend, runtime_library, directory) : -1;
}

int nolk_npu_init_mtk_large_common(void** handle, const char* path_or_buffer, uint32_t buffer_size,
                                   const char* extra, int32_t zero, NpuLoadOptions* options) {
  auto fn = bound<int (*)(void**, const char*, uint32_t, const char*, int32_t, NpuLoadOptions*)>(
      kInitMtkLargeCommon);
  return fn ? fn(handle, path_or_buffer, buffer_size, extra, zero, options) : -1;
}

int nolk_npu_deinit_common(void** handle_slot) {
  auto fn = bound<int (*)(void**)>(kDeinitCommon);
  return fn ? fn(handle_slot) : -1;
}

int nolk_npu_excute_common(void* handle, void* inputs, void* outputs) {
  auto fn = bound<int (*)(void*, void*, void*)>(kExcuteCommon);
  return fn ? fn(handle, inputs, outputs) : -1;
}

int nolk_npu_excute_common_usefd(void* handle, void** in_addrs, int* in_fds, void** out_addrs, int* out_fds) {
  auto fn = bound<int (*)(void*, void**, int*, void**, int*)>(kExcuteCommonUsefd);
  return fn ? fn(handle, in_addrs, in_fds, out_addrs, out_fds) : -1;
}

int nolk_npu_excute_common_usefd_v2(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                    void** out_addrs, int* out_fds) {
  auto fn = bound<int (*)(void*, void**, int*, int*, void**, int*)>(kExcuteCommonUsefdV2);
  return fn ? fn(handle, in_addrs, in_fds, in_offsets, out_addrs, out_fds) : -1;
}

int nolk_npu_excute_common_usefd_v3(void* handle, void** in_addrs, int* in_fds, int* in_offsets,
                                    int* in_sizes, void** out_addrs, int* out_fds) {
  auto fn = bound<int (*)(void*, void**, int*, int*, int*, void**, int*)>(kExcuteCommonUsefdV3);
  return fn ? fn(handle, in_addrs, in_fds, in_offsets, in_sizes, out_addrs, out_fds) : -1;
}

const char* nolk_npu_version() {
  auto fn = bound<const char* (*)()>(kVersion);
  const char* version = fn ? fn() : nullptr;
  return version ? version : "";
}

void nolk_npu_debug_level(int level) {
  if (auto fn = bound<void (*)(int)>(kDebugLevel)) fn(level);
}

void* nolk_CreateDmabufHeapBufferAllocator() {
  auto fn = bound<void* (*)()>(kCreateAllocator);
  return fn ? fn() : nullptr;
}

void nolk_FreeDmabufHeapBufferAllocator(void* allocator) {
  if (auto fn = bound<void (*)(void*)>(kFreeAllocator)) fn(allocator);
}

int nolk_DmabufHeapAlloc(void* allocator, const char* heap, size_t size, uint32_t flags, uint64_t legacy) {
  auto fn = bound<int (*)(void*, const char*, size_t, uint32_t, uint64_t)>(kHeapAlloc);
  return fn ? fn(allocator, heap, size, flags, legacy) : -1;
}

}  // namespace qel
