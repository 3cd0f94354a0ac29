// The int8 leaf of Add (see add_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/add_cpu_8bit.h"

namespace nolkllm {

class AddCPUINT8 : public AddCPU8Bit<int8_t> {
 public:
  using AddCPU8Bit<int8_t>::AddCPU8Bit;
};

}  // namespace nolkllm
