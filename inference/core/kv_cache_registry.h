// The KV cache buffers of one net. A cache operator hands its buffer on by writing the address into the
// first bytes of its output, and the batched matmul reads the matrix through it; so that no other bytes
// are ever taken for an address, every cache registers its buffer here under its output and repetition,
// and the matmul accepts only the buffer registered for its own second input, and no more of it than
// the buffer holds.
#pragma once

#include <cstddef>
#include <map>
#include <utility>

namespace nolkllm {

class FeatureMap;

class KVCacheRegistry {
 public:
  struct Buffer {
    const void* data = nullptr;
    size_t bytes = 0;
  };

  // The cache of repetition `op_index` writing into `output` holds `bytes` at `data`; a later
  // registration under the same output and repetition replaces the earlier one.
  void add(const FeatureMap* output, int op_index, const void* data, size_t bytes);
  // Forgets the entry only while it still names `data`.
  void remove(const FeatureMap* output, int op_index, const void* data);
  // The buffer registered for `output` and `op_index`; null when no cache registered one.
  const Buffer* find(const FeatureMap* output, int op_index) const;

 private:
  std::map<std::pair<const FeatureMap*, int>, Buffer> buffers_;
};

}  // namespace nolkllm
