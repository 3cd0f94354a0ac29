#include "llm_backend/htp/ion_buffer.h"

#include <dlfcn.h>

#include "llm_backend/common/qel_log.h"

namespace qel {

namespace {

// rpcmem heap and flags of the DSP's system heap, cached mapping.
constexpr int kIonHeapId = 25;
constexpr uint32_t kIonFlags = 1;
constexpr uint32_t kIonAlign = 128;

using RpcmemAlloc = void* (*)(int heap, uint32_t flags, int size);
using RpcmemFree = void (*)(void* p);
using RpcmemToFd = int (*)(void* p);

struct IonEnv {
  void* handle = nullptr;
  RpcmemAlloc alloc = nullptr;
  RpcmemFree free = nullptr;
  RpcmemToFd to_fd = nullptr;
  bool loaded = false;
};

IonEnv g_env;

void unload() {
  int r = dlclose(g_env.handle);
  if (r != 0) QEL_LOGE("dlclose cdsprpc lib fail! %d", r);
  g_env = IonEnv{};
}


}  // namespace

int hvx_ion_env_init(const char* path) {
  if (g_env.loaded) return 0;
  // A null path would make dlopen hand back the program itself.
  g_env.handle = path ? dlopen(path, RTLD_NOW) : nullptr;
  if (!g_env.handle) {
    // The loader's reason, taken at once (its next call replaces it): it tells a library that is not
    // there from one the loader had no memory to load.
    const char* reason = path ? dlerror() : nullptr;
    QEL_LOGE("dlopen %s failed!", path ? path : "");
    if (reason) QEL_LOGE("dlerror: %s", reason);
    g_env.loaded = false;
    return -1;
  }
  QEL_LOGD("success to open %s", path);
  g_env.alloc = reinterpret_cast<RpcmemAlloc>(dlsym(g_env.handle, "rpcmem_alloc"));
  g_env.free = reinterpret_cast<RpcmemFree>(dlsym(g_env.handle, "rpcmem_free"));
  g_env.to_fd = reinterpret_cast<RpcmemToFd>(dlsym(g_env.handle, "rpcmem_to_fd"));
  if (!g_env.alloc || !g_env.free || !g_env.to_fd) {
    QEL_LOGE("get dlsym cdsprpc lib fail!");
    unload();
    return -2;
  }
  g_env.loaded = true;
  return 0;
}

void hvx_ion_env_deinit(const char* /*path*/) {
  if (g_env.handle) unload();
  g_env.loaded = false;
}

bool is_cdsprpc_loaded() { return g_env.handle != nullptr && g_env.loaded; }

void* allocate_hvx_ion_buffer(uint32_t size) {
  if (!g_env.loaded) return nullptr;
  // The platform takes an int: a size that would wrap on rounding or pass INT32_MAX is refused.
  if (size > UINT32_MAX - (kIonAlign - 1)) return nullptr;
  uint32_t rounded = (size + kIonAlign - 1) & ~(kIonAlign - 1);
  if (rounded > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  return g_env.alloc(kIonHeapId, kIonFlags, static_cast<int>(rounded));
}

void free_hvx_ion_buffer(void* p) {
  if (p && g_env.loaded) g_env.free(p);
}

int ion_to_fd(void* p) { return g_env.loaded ? g_env.to_fd(p) : -1; }

IonBuffer::IonBuffer() : valid_(is_cdsprpc_loaded() ? 1 : 0) {}

IonBuffer::~IonBuffer() {
  if (valid_ >= 1 && ptr_) {
    free_hvx_ion_buffer(ptr_);
    reset();
  }
}

IonBuffer::IonBuffer(IonBuffer&& other) noexcept
    : ptr_(other.ptr_), fd_(other.fd_), size_(other.size_), valid_(other.valid_) {
  if (other.valid_ && other.ptr_) {
    other.reset();
    other.valid_ = 0;
  }
}

IonBuffer& IonBuffer::operator=(IonBuffer&& other) noexcept {
  if (this != &other && other.valid_ && other.ptr_) {
    if (ptr_) Free();
    ptr_ = other.ptr_;
    fd_ = other.fd_;
    size_ = other.size_;
    valid_ = other.valid_;
    other.reset();
    other.valid_ = 0;
  }
  return *this;
}

int IonBuffer::Alloc(uint64_t size) {
  if (valid_ == 0) {
    QEL_LOGE("%s: cdsprpc not initialized, cannot alloc ion buffer", "Alloc");
    return -1;
  }
  // A second Alloc would otherwise lose the memory already held.
  if (ptr_) Free();
  size_ = size;
  // Sizes beyond 32 bits would wrap when rounded and alias a far smaller allocation.
  ptr_ = size <= UINT32_MAX ? allocate_hvx_ion_buffer(static_cast<uint32_t>(size)) : nullptr;
  if (!ptr_) {
    QEL_LOGE("%s: allocate_hvx_ion_buffer return nullptr for %d bytes allocation", "Alloc",
             static_cast<int>(size));
    return -1;
  }
  fd_ = ion_to_fd(ptr_);
  return 0;
}

int IonBuffer::Free() {
  if (!ptr_) {
    QEL_LOGE("%s: fd_ < 0 or ptr_ is nullptr, cannot free ion buffer", "Free");
    return -1;
  }
  free_hvx_ion_buffer(ptr_);
  reset();
  return 0;
}

int IonBuffer::getFd() const {
  if (!ptr_) {
    QEL_LOGE("%s: ptr_ is nullptr, cannot free ion buffer", "getFd");
    return -1;
  }
  return fd_;
}

void* IonBuffer::getPtr() const {
  if (!ptr_) QEL_LOGE("%s: ptr_ is nullptr, cannot free ion buffer", "getPtr");
  return ptr_;
}

void IonBuffer::reset() {
  ptr_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

}  // namespace qel
