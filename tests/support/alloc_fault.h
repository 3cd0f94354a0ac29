// Makes the Nth heap allocation fail on purpose, the way storage engines test every allocation point of
// a call. A program that links this object has its operator new and its C allocation calls (malloc,
// calloc, realloc, posix_memalign, aligned_alloc, memalign) counted while a fault is armed: operator new
// throws std::bad_alloc (the nothrow forms return null) and the C calls return null with ENOMEM.
//
// By default the C calls of the OpenMP runtime, the C and C++ runtimes, the loader and the sanitizers
// are passed through uncounted, and everything else (the engine, the tokenizer, the backends and the
// simulator, whether linked into the program or loaded as a library, and the libraries they call through
// operator new) is counted. In the whole-process reach the C library's, the C++ runtime's and the
// loader's own allocations count too: a FILE, a thread-local's destructor record, the data a load adds
// to the loader's tables. The OpenMP runtime's and the sanitizers' never count: the OpenMP runtime ends
// the process when its own allocation fails, and the sanitizers' are not the program's.
//
// Under the sanitizers, operator new and delete go to the sanitizer's malloc and free: its reports of
// overflows, use after free and double frees stay, but a new[] released by delete (or by free) is not
// reported in a program that links this object.
#pragma once

#include <cstddef>
#include <functional>

namespace nolktest {

enum class FaultThreads { kThisThread, kEveryThread };

enum class FaultMode {
  kOnce,        // only the Nth allocation fails
  kFromThenOn,  // the Nth and every later one fail, as when the memory is gone for good
};

enum class FaultReach {
  kProject,       // the allocations of the project's code and of the libraries it calls
  kWholeProcess,  // those, and the ones the C library, the C++ runtime and the loader make inside the call
  kRuntimesOnly,  // only the C library's, the C++ runtime's and the loader's: few points in a long call
};

// While alive, counts the allocations made on the arming thread (or on every thread) and fails the
// `fail_at`th (1-based); with `fail_at` 0 it only counts. Only one may be alive at a time: arming a
// second ends the program with a line saying so.
class AllocFault {
 public:
  explicit AllocFault(long fail_at, FaultMode mode = FaultMode::kOnce,
                      FaultThreads threads = FaultThreads::kThisThread, FaultReach reach = FaultReach::kProject);
  ~AllocFault();
  AllocFault(const AllocFault&) = delete;
  AllocFault& operator=(const AllocFault&) = delete;

  long count() const;   // allocations counted so far
  bool fired() const;   // whether an allocation was made to fail
};

// While alive, every operator new of more than `max_bytes` fails on any thread, as under a limit on
// the address space, whether or not an AllocFault is armed (it is not counted as one).
class AllocSizeLimit {
 public:
  explicit AllocSizeLimit(size_t max_bytes);
  ~AllocSizeLimit();
  AllocSizeLimit(const AllocSizeLimit&) = delete;
  AllocSizeLimit& operator=(const AllocSizeLimit&) = delete;
};

// The bytes the heap holds for the program now: every allocation's usable size less every release's,
// on every thread, whether or not a fault is armed. A repeated cycle that keeps growing it leaks.
long long heldBytes();

// The allocations `call` makes (on this thread, or on every thread).
long countAllocations(const std::function<void()>& call, FaultThreads threads = FaultThreads::kThisThread,
                      FaultReach reach = FaultReach::kProject);

}  // namespace nolktest
