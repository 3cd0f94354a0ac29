// The int8 leaves of ResizeBilinear and ResizeNearestNeighbor (see resize_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/resize_cpu_8bit.h"

namespace nolkllm {

class ResizeBilinearCPUINT8 : public ResizeBilinearCPU8Bit<int8_t> {
 public:
  using ResizeBilinearCPU8Bit<int8_t>::ResizeBilinearCPU8Bit;
};

class ResizeNearestNeighborCPUINT8 : public ResizeNearestNeighborCPU8Bit<int8_t> {
 public:
  using ResizeNearestNeighborCPU8Bit<int8_t>::ResizeNearestNeighborCPU8Bit;
};

}  // namespace nolkllm
