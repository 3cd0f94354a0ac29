// The uint8 leaf of Softmax (see softmax_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/softmax_cpu_8bit.h"

namespace nolkllm {

class SoftmaxCPUUINT8 : public SoftmaxCPU8Bit<uint8_t> {
 public:
  using SoftmaxCPU8Bit<uint8_t>::SoftmaxCPU8Bit;
};

}  // namespace nolkllm
