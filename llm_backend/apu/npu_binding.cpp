/*
 * Binds the NPU wrapper library on demand. npu_set_library_name stores the path. The first wrapper
 * call has bound() build the function-local table, dlopen the library and dlsym every name into an
 * atomic slot by its index. Each wrapper then casts its slot to its signature and calls it, or
 * returns the fallback value. The table's mutex guards the path, the handle and the tried_ flag.
 * Binding is attempted once, again only after a set_path that finds no library open.
 */
#include "llm_backend/apu/npu_binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

#include "llm_backend/common/qel_log.h"

namespace qel {

// The position of each name is its slot index; the Slot values below must match these positions,
// for example 19 is "nolk_DmabufHeapAlloc".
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

// Indices into kNpuFunctionNames of the functions this file wraps.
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

// Written by set_path and read by bind_once, both under the table's mutex.
std::string& library_path() {
  static std::string path;
  return path;
}

// Bound once per process, the first time a function is needed. A library that failed to open is tried
// again after the next npu_set_library_name (a later backend initialisation), not at every call. Closed
// at process exit.
class NpuFunctionTable {
 public:
  NpuFunctionTable() = default;
  // Calls made by later exit handlers then get the "missing" results instead of unmapped code.
  ~NpuFunctionTable() {
    // tried_ is set to true so that a bind_once after this returns at once and never reopens the
    // library.
    std::lock_guard<std::mutex> lock(mutex_);
    tried_.store(true);
    for (auto& slot : slots_) slot.store(nullptr, std::memory_order_relaxed);
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }
  NpuFunctionTable(const NpuFunctionTable&) = delete;
  NpuFunctionTable& operator=(const NpuFunctionTable&) = delete;

  // Binds from the stored path unless that was tried since the last allow_retry.
  void bind_once() {
    // Lock-free fast path once binding has been tried; the second check under the mutex lets only
    // one thread call dlopen.
    if (tried_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (tried_.load(std::memory_order_relaxed)) return;
    // tried_ is set before the open, so a failed open is not repeated on every call; only set_path
    // allows a new try.
    tried_.store(true, std::memory_order_release);
    const std::string& path = library_path();
    // An empty path would make dlopen return the program itself.
    handle_ = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW);
    if (!handle_) {
      QEL_LOGE("dlopen %s failed\n", path.c_str());
      // The loader's reason: a missing library, or memory it could not get.
      const char* reason = path.empty() ? nullptr : dlerror();
      if (reason != nullptr) QEL_LOGE("dlerror: %s", reason);
      return;
    }
    for (int i = 0; i < kNpuFunctionCount; ++i) {
      // Each slot is published with release ordering and read in slot() with acquire, so a reader
      // that sees a pointer sees a finished bind.
      slots_[i].store(dlsym(handle_, kNpuFunctionNames[i]), std::memory_order_release);
      // A name the library lacks leaves its slot null, so only that wrapper falls back.
      if (!slot(i)) QEL_LOGE("Unable to open Neuron Runtime function [%s]\n", kNpuFunctionNames[i]);
    }
  }

  // Stores `path` for the next binding; a table whose library did not open binds again from it.
  void set_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    library_path() = path;
    // Once a library is open, a new path only changes the stored string; the open library stays
    // bound.
    if (!handle_) tried_.store(false, std::memory_order_release);
  }

  // i must be within 0..kNpuFunctionCount - 1; nothing here checks it.
  void* slot(int i) const { return slots_[i].load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> tried_{false};
  std::atomic<void*> slots_[kNpuFunctionCount] = {};
  void* handle_ = nullptr;
};

NpuFunctionTable& npu_table() {
  // Built on first use and destroyed at process exit, which runs the destructor above.
  static NpuFunctionTable table;
  return table;
}

// The slot as a function of type Fn, or null.
template <typename Fn>
Fn bound(int slot) {
  NpuFunctionTable& table = npu_table();
  table.bind_once();
  // The void* from dlsym is cast to Fn; Fn must match the library function's real signature for
  // the call to be valid.
  return reinterpret_cast<Fn>(table.slot(slot));
}

}  // namespace

void npu_set_library_name(const std::string& path) {
  npu_table().set_path(path);
  QEL_LOGD("set nolk npu libname: %s\n", path.c_str());
}

int nolk_npu_env_init(int backend, const char* runtime_library, const char* directory) {
  auto fn = bound<int (*)(int, const char*, const char*)>(kEnvInit);
  // -1 when the library or the name is missing.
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
  // Both a missing function and a null result give "".
  return version ? version : "";
}

void nolk_npu_debug_level(int level) {
  // Functions with no result do nothing when their slot is empty.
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
  // -1 is treated by DmaBuffer::alloc like a failed allocation, since it is not a descriptor above
  // 0.
  return fn ? fn(allocator, heap, size, flags, legacy) : -1;
}

}  // namespace qel
