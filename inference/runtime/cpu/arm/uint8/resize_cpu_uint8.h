// The uint8 leaves of ResizeBilinear and ResizeNearestNeighbor (see resize_cpu_8bit.h).
#pragma once

#include "inference/runtime/cpu/arm/quant8/resize_cpu_8bit.h"

namespace nolkllm {

class ResizeBilinearCPUUINT8 : public ResizeBilinearCPU8Bit<uint8_t> {
 public:
  using ResizeBilinearCPU8Bit<uint8_t>::ResizeBilinearCPU8Bit;
};

class ResizeNearestNeighborCPUUINT8 : public ResizeNearestNeighborCPU8Bit<uint8_t> {
 public:
  using ResizeNearestNeighborCPU8Bit<uint8_t>::ResizeNearestNeighborCPU8Bit;
};

}  // namespace nolkllm
