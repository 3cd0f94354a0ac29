// The int8 leaf of Pooling (see pooling_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/pooling_cpu_8bit.h"

namespace nolkllm {

class PoolingCPUINT8 : public PoolingCPU8Bit<int8_t> {
 public:
  using PoolingCPU8Bit<int8_t>::PoolingCPU8Bit;
};

}  // namespace nolkllm
