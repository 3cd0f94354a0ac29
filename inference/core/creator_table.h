// The engine's creator registries: a fixed table of key and creator pairs in static storage. It takes
// no memory from the heap, so the registrations made while the library loads cannot fail for want of
// it. The first creator of a key stays; entries are never removed or replaced.
#pragma once

#include <cstddef>
#include <mutex>

namespace nolkllm {

enum class CreatorInsert { kStored, kPresent, kFull };

template <class Key, class Creator, size_t kCapacity>
class CreatorTable {
 public:
  constexpr CreatorTable() = default;

  CreatorInsert insert(Key key, Creator* creator) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (findLocked(key) != nullptr) return CreatorInsert::kPresent;
    if (size_ == kCapacity) return CreatorInsert::kFull;
    entries_[size_++] = {key, creator};
    return CreatorInsert::kStored;
  }

  // Whether `key` is present; its creator (which may be null) goes to `creator`.
  bool find(Key key, Creator** creator) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* entry = findLocked(key);
    if (entry == nullptr) return false;
    *creator = entry->creator;
    return true;
  }

 private:
  struct Entry {
    Key key;
    Creator* creator;
  };

  const Entry* findLocked(Key key) const {
    for (size_t i = 0; i < size_; ++i) {
      if (entries_[i].key == key) return &entries_[i];
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  Entry entries_[kCapacity] = {};
  size_t size_ = 0;
};

}  // namespace nolkllm
