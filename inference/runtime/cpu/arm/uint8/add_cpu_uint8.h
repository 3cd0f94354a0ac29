// The uint8 leaf of Add (see add_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/add_cpu_8bit.h"

namespace nolkllm {

class AddCPUUINT8 : public AddCPU8Bit<uint8_t> {
 public:
  using AddCPU8Bit<uint8_t>::AddCPU8Bit;
};

}  // namespace nolkllm
