// The uint8 leaf of Concat: channels of NC8HW8 data, channels or rows of NCHW data (see
// concat_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/concat_cpu_8bit.h"

namespace nolkllm {

class ConcatCPUUINT8 : public ConcatCPU8Bit<uint8_t> {
 public:
  using ConcatCPU8Bit<uint8_t>::ConcatCPU8Bit;
};

}  // namespace nolkllm
