// An object made in place on first use and never destroyed, for state a library keeps for the whole
// process: a caller may still come during static destruction. Making it allocates nothing beyond what
// T's own constructor does, so a first use cannot fail for want of memory when T's cannot.
#pragma once

#include <new>
#include <utility>

namespace nolkutil {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// The one T of the process, made on the first call and never destroyed: what a library registers while
// it loads (its creators), whose pointers registries keep for good.
template <typename T>
T* neverDestroyedInstance() {
  static NeverDestroyed<T> instance;
  return &instance.get();
}

}  // namespace nolkutil
