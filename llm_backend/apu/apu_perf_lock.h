// Client of the outside performance-lock service, which raises CPU frequencies while a model loads. The
// client library is opened at run time; without it loading only loses the speed-up.
#pragma once

#include <array>

namespace qel {

constexpr const char* kPerfLockLibrary = "libzelk-kperfd-client.so";

// The request every loader makes: six opcode/value pairs for 2000 ms.
constexpr std::array<int, 12> kPerfLockRequest = {
    0x40804000, 0xFFF, 0x40804100, 0xFFF, 0x40804200, 0xFFF,
    0x40800000, 0xFFF, 0x40800100, 0xFFF, 0x40800200, 0xFFF,
};
constexpr int kPerfLockDurationMs = 2000;

// Asks the service for a lock: the new handle, or -1 when it is refused or the client is missing.
int perf_lock_acquire(int handle, int duration_ms, int* list, int count);
// Releases a handle: the service's result, or -1 when the client is missing.
int perf_lock_release(int handle);

// The loaders' request (handle 0, kPerfLockDurationMs, kPerfLockRequest).
int perf_lock_acquire_for_load();

// Runs `load` under the loaders' lock and gives the lock back however `load` ends: with its result,
// a refusal among them, or with an exception, which passes on. A refused lock only loses the speed-up.
template <class Load>
auto under_perf_lock_for_load(Load&& load) -> decltype(load()) {
  const int lock = perf_lock_acquire_for_load();
  try {
    auto result = load();
    if (lock >= 0) perf_lock_release(lock);
    return result;
  } catch (...) {
    if (lock >= 0) perf_lock_release(lock);
    throw;
  }
}

}  // namespace qel
