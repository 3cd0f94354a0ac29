// Performance-lock client stand-in (libzelk-kperfd-client.so): the two calls the APU backend makes,
// plus a record of them for tests.
#pragma once

#include <cstddef>
#include <vector>

extern "C" {
// Acquires a lock for `duration_ms` with `count` ints of resource/value pairs; a handle >= 1, or -1
// when refused (see perf_lock_refuse).
int perf_lock_acq(int handle, int duration_ms, int* list, int count);
// Releases a handle from perf_lock_acq: 0, or -1 for a handle that is not held.
int perf_lock_rel(int handle);
}

namespace kperfd {

struct Acquire {
  int handle_in;
  int duration_ms;
  std::vector<int> list;
  int handle_out;
};

std::vector<Acquire> acquires();
std::vector<int> releases();  // handles passed to perf_lock_rel, in call order
std::size_t release_count();  // the records releases() gives, counted without allocating
int held();                   // handles acquired and not yet released
void refuse_next(int count);  // the next `count` acquisitions return -1
void reset();

}  // namespace kperfd
