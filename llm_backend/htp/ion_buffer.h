// Memory shared between the CPU and the DSP: the ION environment (libcdsprpc opened at run time, its
// rpcmem calls wrapped) and IonBuffer, the move-only owner of one such allocation.
#pragma once

#include <cstdint>

#include "llm_backend/common/qel_export.h"

namespace qel {

// Loads the DSP RPC library at `path` and resolves its rpcmem calls: 0 ok (also when already loaded),
// -1 the library did not load, -2 a call is missing from it (the library is unloaded again).
QEL_HTP_EXPORT int hvx_ion_env_init(const char* path);
// Unloads the library; `path` is not used. Buffers still alive are no longer freed through it.
QEL_HTP_EXPORT void hvx_ion_env_deinit(const char* path);
// Shared memory of `size` bytes rounded up to 128; null when not loaded or the platform refuses.
QEL_HTP_EXPORT void* allocate_hvx_ion_buffer(uint32_t size);
QEL_HTP_EXPORT void free_hvx_ion_buffer(void* p);
// File descriptor of shared memory, -1 when the library is not loaded.
QEL_HTP_EXPORT int ion_to_fd(void* p);

bool is_cdsprpc_loaded();

class IonBuffer {
 public:
  IonBuffer();
  ~IonBuffer();
  IonBuffer(IonBuffer&& other) noexcept;
  IonBuffer& operator=(IonBuffer&& other) noexcept;
  IonBuffer(const IonBuffer&) = delete;
  IonBuffer& operator=(const IonBuffer&) = delete;

  // 0 ok, -1 when the environment was not loaded at construction or the allocation failed.
  int Alloc(uint64_t size);
  // 0 ok, -1 when the buffer held no memory.
  int Free();
  int getFd() const;
  void* getPtr() const;
  uint64_t size() const { return size_; }

 private:
  void reset();

  void* ptr_ = nullptr;
  int32_t fd_ = -1;
  uint64_t size_ = 0;
  int32_t valid_ = 0;
};

}  // namespace qel
