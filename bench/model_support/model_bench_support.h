// Helpers of the whole-model benchmarks. A model is generated into a fresh temporary folder by a child
// process, so that the generator's memory does not count in the peak resident memory of the process
// that builds and runs it.
#pragma once

#include <sys/mman.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <type_traits>

namespace nolkbench {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it; `path` is empty when it could
// not be created.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Writes `size` bytes to a new file; false when it cannot.
bool writeFile(const std::string& path, const void* data, size_t size);

// Runs `job` in a forked child and waits for it: true when the child returned true. The child's memory is
// its own; a result goes back through memory mapped shared before the fork (SharedResult).
bool runInChild(const std::function<bool()>& job);

// A value in memory shared with the children forked after it was made, for a child to hand its result
// back. Null `get()` when the memory could not be mapped.
template <class T>
class SharedResult {
  static_assert(std::is_trivially_copyable<T>::value, "a shared result is plain data");

 public:
  SharedResult() {
    void* memory = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) value_ = new (memory) T();
  }
  ~SharedResult() {
    if (value_ != nullptr) munmap(value_, sizeof(T));
  }
  SharedResult(const SharedResult&) = delete;
  SharedResult& operator=(const SharedResult&) = delete;
  T* get() const { return value_; }

 private:
  T* value_ = nullptr;
};

// Peak resident memory of this process so far (getrusage ru_maxrss), in MiB.
double peakResidentMiB();

inline double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace nolkbench
