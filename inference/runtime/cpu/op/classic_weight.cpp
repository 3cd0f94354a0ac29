/*
 * Looks up weight `index` of an operator and returns its memory as floats only after three checks
 * pass in order: the tensor exists and has memory, its element size is 4 bytes, and it holds at
 * least `count` elements. Each failure logs for `func` and gives null.
 */
#include "inference/runtime/cpu/op/classic_weight.h"

#include "base/log/nolk_log.h"
#include "inference/core/mem_block.h"

namespace nolkllm {

const float* floatWeight(const std::vector<Tensor*>& weights, size_t index, int64_t count, const char* op_name,
                         const char* func) {
  const Tensor* weight = index < weights.size() ? weights[index] : nullptr;
  if (weight == nullptr || weight->memory_ == nullptr) {
    NOLK_LOGE_F(func, "%s: weight %zu has no data.", op_name, index);
    return nullptr;
  }
  if (elementSize(weight->data_type_) != 4) {
    NOLK_LOGE_F(func, "%s: weight [%s] is not fp32 (data type %d).", op_name, weight->name_.c_str(),
                weight->data_type_);
    return nullptr;
  }
  // A negative count is refused along with a short tensor: count_ 10 asked for 12 logs "holds 10
  // values, 12 needed".
  if (count < 0 || weight->count_ < count) {
    NOLK_LOGE_F(func, "%s: weight [%s] holds %d values, %lld needed.", op_name, weight->name_.c_str(), weight->count_,
                static_cast<long long>(count));
    return nullptr;
  }
  return static_cast<const float*>(weight->memory_);
}

}  // namespace nolkllm
