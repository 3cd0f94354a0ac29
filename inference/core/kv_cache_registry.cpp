/*
 * Keeps the data pointer and byte count of a KV cache buffer for each pair of output feature map
 * and operator index. add overwrites an existing entry for the pair, remove erases it only when
 * the stored pointer matches, and find returns a pointer into the map or null.
 */
#include "inference/core/kv_cache_registry.h"

namespace nolkllm {

void KVCacheRegistry::add(const FeatureMap* output, int op_index, const void* data, size_t bytes) {
  buffers_[{output, op_index}] = Buffer{data, bytes};
}

void KVCacheRegistry::remove(const FeatureMap* output, int op_index, const void* data) {
  const auto it = buffers_.find({output, op_index});
  if (it != buffers_.end() && it->second.data == data) buffers_.erase(it);
}

const KVCacheRegistry::Buffer* KVCacheRegistry::find(const FeatureMap* output, int op_index) const {
  const auto it = buffers_.find({output, op_index});
  return it != buffers_.end() ? &it->second : nullptr;
}

}  // namespace nolkllm
