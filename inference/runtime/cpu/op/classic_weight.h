// The fp32 data of an operator's weight tensor, checked against what the kernel will read: a model
// file is untrusted, so a missing tensor, one without data, one of another element size or one with
// fewer elements than the kernel reads is refused with a message instead of being read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inference/core/container.h"

namespace nolkllm {

// Weight `index` as `count` floats, or null (logged for `op_name`, function `func`).
const float* floatWeight(const std::vector<Tensor*>& weights, size_t index, int64_t count, const char* op_name,
                         const char* func);

}  // namespace nolkllm
