// The requantisation records of the 8-bit convolution leaves (Conv2d, Depthwise), built once at creation
// from the scales and zero points the feature maps and the kernel have then.
#pragma once

#include <memory>

#include "inference/core/container.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

// int8: input and output zero points within int8, one multiplier and shift per channel from the
// kernel's per-channel scales (whole blocks of 8 with `round_to_8`). Null (logged for `leaf`) otherwise.
std::unique_ptr<RequantParams> int8ConvRecord(const FeatureMap* input, const Tensor* kernel, const FeatureMap* output,
                                              int channels, bool round_to_8, const char* leaf);

// uint8: input, weight and output zero points within uint8, one multiplier and shift for the tensor.
// Null (logged) otherwise.
std::unique_ptr<UInt8RequantParams> uint8ConvRecord(const FeatureMap* input, const Tensor* kernel,
                                                    const FeatureMap* output, const char* leaf);

}  // namespace nolkllm
