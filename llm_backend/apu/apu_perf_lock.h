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

}  // namespace qel
