#include "tests/support/alloc_fault.h"

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

// The allocators underneath: the sanitizer's when the program runs under one (its interceptors stay
// reachable under these names), the C library's otherwise. Memory is always released by `free`, which
// this file leaves alone, so both sides of every pair go to the same allocator.
extern "C" {
void* __interceptor_malloc(size_t) __attribute__((weak));
void* __interceptor_calloc(size_t, size_t) __attribute__((weak));
void* __interceptor_realloc(void*, size_t) __attribute__((weak));
void* __interceptor_memalign(size_t, size_t) __attribute__((weak));
void __interceptor_free(void*) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void*) __attribute__((weak));
int __sanitizer_get_ownership(const volatile void*) __attribute__((weak));
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// Read by every thread that allocates while a fault for every thread is armed, hence atomic.
std::atomic<bool> g_alive{false};  // an AllocFault exists
std::atomic<bool> g_armed{false};
std::atomic<bool> g_every_thread{false};
std::atomic<bool> g_fired{false};
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_from_then_on{false};
std::atomic<nolktest::FaultReach> g_reach{nolktest::FaultReach::kProject};
std::atomic<size_t> g_size_limit{0};  // 0: none
std::atomic<long long> g_held{0};     // bytes the heap holds for the program, by usable size
thread_local bool t_armed = false;
thread_local bool t_in_hook = false;

void* realMalloc(size_t n) { return __interceptor_malloc ? __interceptor_malloc(n) : __libc_malloc(n); }
void* realCalloc(size_t c, size_t n) {
  return __interceptor_calloc ? __interceptor_calloc(c, n) : __libc_calloc(c, n);
}
void* realRealloc(void* p, size_t n) {
  return __interceptor_realloc ? __interceptor_realloc(p, n) : __libc_realloc(p, n);
}
void* realMemalign(size_t a, size_t n) {
  return __interceptor_memalign ? __interceptor_memalign(a, n) : __libc_memalign(a, n);
}
void realFree(void* p) { __interceptor_free ? __interceptor_free(p) : __libc_free(p); }
// While the sanitizer starts, it serves the C library's calls from a pool of its own, whose blocks its
// allocator does not own and whose size it reports as an error (before it can report anything): they
// count as nothing, on both sides.
size_t usableSize(void* p) {
  if (p == nullptr) return 0;
  if (__sanitizer_get_allocated_size == nullptr) return malloc_usable_size(p);
  return __sanitizer_get_ownership(p) ? __sanitizer_get_allocated_size(p) : 0;
}

// Every allocation and release adds its usable size to, or takes it from, the held bytes.
void* held(void* p) {
  if (p != nullptr) g_held.fetch_add(static_cast<long long>(usableSize(p)), std::memory_order_relaxed);
  return p;
}
void released(void* p) {
  if (p != nullptr) g_held.fetch_sub(static_cast<long long>(usableSize(p)), std::memory_order_relaxed);
}

bool calledFrom(const void* caller, std::initializer_list<const char*> objects) {
  Dl_info info;
  if (caller == nullptr || dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  for (const char* name : objects)
    if (std::strstr(info.dli_fname, name) != nullptr) return true;
  return false;
}

bool calledFromARuntime(const void* caller) {
  return calledFrom(caller, {"libc.so", "ld-linux", "libstdc++", "libgcc_s", "libm.so"});
}

// Allocations not counted in the armed reach (see the header): never the OpenMP runtime's or the
// sanitizers', the other runtimes' only in the project's reach, and only theirs in the runtimes' reach
// (operator new, whose caller is not asked, is the project's).
bool passesUncounted(const void* caller) {
  if (calledFrom(caller, {"libgomp", "libasan", "libubsan"})) return true;
  switch (g_reach.load(std::memory_order_relaxed)) {
    case nolktest::FaultReach::kProject: return calledFromARuntime(caller);
    case nolktest::FaultReach::kWholeProcess: return false;
    case nolktest::FaultReach::kRuntimesOnly: return !calledFromARuntime(caller);
  }
  return false;
}

// True when this allocation is to fail. `caller` is null for operator new, which is counted wherever
// it is called from.
bool shouldFail(const void* caller) {
  if (!g_armed.load(std::memory_order_acquire) || t_in_hook) return false;
  if (!t_armed && !g_every_thread.load(std::memory_order_relaxed)) return false;
  t_in_hook = true;
  bool fail = false;
  if (!passesUncounted(caller)) {
    const long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
    const long at = g_fail_at.load(std::memory_order_relaxed);
    fail = at > 0 && (n == at || (g_from_then_on.load(std::memory_order_relaxed) && n > at));
    if (fail) g_fired.store(true, std::memory_order_relaxed);
  }
  t_in_hook = false;
  return fail;
}

void* newOrNull(size_t n, size_t align) {
  const size_t limit = g_size_limit.load(std::memory_order_relaxed);
  if (limit != 0 && n > limit) return nullptr;
  if (shouldFail(nullptr)) return nullptr;
  if (n == 0) n = 1;
  return held(align > alignof(std::max_align_t) ? realMemalign(align, n) : realMalloc(n));
}

void* newOrThrow(size_t n, size_t align) {
  void* p = newOrNull(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace nolktest {

AllocFault::AllocFault(long fail_at, FaultMode mode, FaultThreads threads, FaultReach reach) {
  if (g_alive.exchange(true)) {
    std::fputs("AllocFault: a second fault armed while one is alive\n", stderr);
    std::abort();
  }
  g_fail_at.store(fail_at);
  g_from_then_on.store(mode == FaultMode::kFromThenOn);
  g_count.store(0);
  g_fired.store(false);
  g_every_thread.store(threads == FaultThreads::kEveryThread);
  g_reach.store(reach);
  t_armed = true;
  g_armed.store(true, std::memory_order_release);
}

AllocFault::~AllocFault() {
  g_armed.store(false, std::memory_order_release);
  t_armed = false;
  g_alive.store(false);
}

AllocSizeLimit::AllocSizeLimit(size_t max_bytes) { g_size_limit.store(max_bytes); }
AllocSizeLimit::~AllocSizeLimit() { g_size_limit.store(0); }

long AllocFault::count() const { return g_count.load(); }
long long heldBytes() { return g_held.load(); }
bool AllocFault::fired() const { return g_fired.load(); }

long countAllocations(const std::function<void()>& call, FaultThreads threads, FaultReach reach) {
  AllocFault counter(0, FaultMode::kOnce, threads, reach);
  call();
  return counter.count();
}

}  // namespace nolktest

// The replacements. Each C call asks who called it, so the runtimes' own calls pass through. They are
// exported even where the build hides symbols by default, or the libraries' C calls would bypass them.
#pragma GCC visibility push(default)
extern "C" {

void* malloc(size_t n) {
  if (shouldFail(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  return held(realMalloc(n));
}

void* calloc(size_t c, size_t n) {
  if (shouldFail(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  return held(realCalloc(c, n));
}

void* realloc(void* p, size_t n) {
  if (shouldFail(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  const size_t old = usableSize(p);
  void* q = realRealloc(p, n);
  // A realloc that fails keeps the old block; one to size 0 may free it and answer null.
  if (q != nullptr || (p != nullptr && n == 0)) {
    g_held.fetch_sub(static_cast<long long>(old), std::memory_order_relaxed);
    held(q);
  }
  return q;
}

void* memalign(size_t align, size_t n) {
  if (shouldFail(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  return held(realMemalign(align, n));
}

void* aligned_alloc(size_t align, size_t n) {
  if (shouldFail(__builtin_return_address(0))) return errno = ENOMEM, nullptr;
  return held(realMemalign(align, n));
}

void free(void* p) {
  released(p);
  realFree(p);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  if (shouldFail(__builtin_return_address(0))) return ENOMEM;
  void* p = held(realMemalign(align, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop

void* operator new(size_t n) { return newOrThrow(n, 0); }
void* operator new[](size_t n) { return newOrThrow(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return newOrThrow(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return newOrThrow(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return newOrNull(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return newOrNull(n, 0); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return newOrNull(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return newOrNull(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
