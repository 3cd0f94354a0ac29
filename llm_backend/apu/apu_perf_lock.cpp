/*
 * Binds perf_lock_acq and perf_lock_rel from kPerfLockLibrary once per process through a
 * function-local static. The wrappers turn a missing library or symbol into a warning and -1, and
 * perf_lock_acquire_for_load sends the fixed loader request.
 */
#include "llm_backend/apu/apu_perf_lock.h"

#include <dlfcn.h>

#include "llm_backend/apu/apu_io_log.h"

namespace qel {
namespace {

using PerfLockAcq = int (*)(int, int, int*, int);
using PerfLockRel = int (*)(int);

// Bound once per process on first use; a failed binding is not retried. The library is closed at exit.
struct PerfLock {
  PerfLockAcq acq = nullptr;
  PerfLockRel rel = nullptr;
  void* handle = nullptr;

  PerfLock() {
    handle = dlopen(kPerfLockLibrary, RTLD_NOW);
    if (handle == nullptr) {
      APU_IO_LOGW("dlopen %s failed", kPerfLockLibrary);
      // The loader's reason: a missing library, or memory it could not get.
      const char* reason = dlerror();
      if (reason != nullptr) APU_IO_LOGW("dlerror: %s", reason);
      return;
    }
    acq = reinterpret_cast<PerfLockAcq>(dlsym(handle, "perf_lock_acq"));
    // When acq is missing, rel is never looked up, so both stay null.
    if (acq == nullptr) {
      APU_IO_LOGW("load perf_lock_acq failed");
      return;
    }
    rel = reinterpret_cast<PerfLockRel>(dlsym(handle, "perf_lock_rel"));
    if (rel == nullptr) APU_IO_LOGW("load perf_lock_rel failed");
  }

  ~PerfLock() {
    if (handle != nullptr) {
      dlclose(handle);
      handle = nullptr;
    }
  }
};

PerfLock& perf_lock() {
  // A function-local static, so the library is opened on the first acquire or release and is
  // constructed only once, even with concurrent first callers.
  static PerfLock lock;
  return lock;
}

}  // namespace

int perf_lock_acquire(int handle, int duration_ms, int* list, int count) {
  const PerfLock& lock = perf_lock();
  if (lock.acq == nullptr) {
    APU_IO_LOGW("perf_lock_acq is null.");
    return -1;
  }
  const int result = lock.acq(handle, duration_ms, list, count);
  // -1 from the service means the lock was refused; any other value is the handle to release.
  if (result == -1) {
    APU_IO_LOGI("Enter lock freq failed.");
    return -1;
  }
  APU_IO_LOGI("Enter lock freq successfull");
  return result;
}

int perf_lock_release(int handle) {
  const PerfLock& lock = perf_lock();
  if (lock.rel == nullptr) {
    APU_IO_LOGW("perf_lock_rel is null.");
    return -1;
  }
  APU_IO_LOGI("End lock freq successfull");
  return lock.rel(handle);
}

int perf_lock_acquire_for_load() {
  // Copied because the service takes a non-const pointer to the request list.
  std::array<int, 12> request = kPerfLockRequest;
  return perf_lock_acquire(0, kPerfLockDurationMs, request.data(), static_cast<int>(request.size()));
}

}  // namespace qel
