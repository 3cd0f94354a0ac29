// The 8-bit convolution leaves re-check the weight and bias tensors they read at creation.
#pragma once

#include <cstdint>

#include "inference/core/container.h"

namespace nolkllm {

// The tensor's bytes when it holds at least `count` elements of `elem_size` bytes; null otherwise, with
// an error line "<leaf>: <what> [name] of type ... holds ... elements, ... read."
const void* convTensorBytes(const Tensor* t, int64_t count, int elem_size, const char* leaf, const char* what);

}  // namespace nolkllm
