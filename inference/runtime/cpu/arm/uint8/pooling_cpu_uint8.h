// The uint8 leaf of Pooling (see pooling_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/pooling_cpu_8bit.h"

namespace nolkllm {

class PoolingCPUUINT8 : public PoolingCPU8Bit<uint8_t> {
 public:
  using PoolingCPU8Bit<uint8_t>::PoolingCPU8Bit;
};

}  // namespace nolkllm
