/*
 * Checks a weight or bias tensor before a convolution leaf reads it: memory present, matching
 * element width and enough elements.
 */
#include "inference/runtime/cpu/arm/quant8/conv_tensor_bytes.h"

#include "base/log/nolk_log.h"
#include "inference/core/mem_block.h"

namespace nolkllm {

const void* convTensorBytes(const Tensor* t, int64_t count, int elem_size, const char* leaf, const char* what) {
  if (t->memory_ == nullptr || elementSize(t->data_type_) != elem_size || t->count_ < count) {
    // A tensor without memory reports 0 elements.
    NOLK_LOGE_F(leaf, "%s: %s [%s] of type %d holds %d elements, %lld of %d bytes read.", leaf, what,
                t->name_.c_str(), t->data_type_, t->memory_ == nullptr ? 0 : t->count_, static_cast<long long>(count),
                elem_size);
    return nullptr;
  }
  return t->memory_;
}

}  // namespace nolkllm
