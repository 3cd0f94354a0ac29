// The 8-bit leaves of ResizeBilinear and ResizeNearestNeighbor: bytes are interpolated or copied, the
// quantisation is unchanged. Output row j samples the input at sh * j (sh = H / Ho; bilinear with
// align_corners and Ho > 1: (H - 1) / (Ho - 1)), columns alike; no half-pixel offset, the factors only
// size the output. NCHW for both types; NC8HW8 for both nearest leaves and the uint8 bilinear one.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/op/resize_cpu.h"

namespace nolkllm {

template <class T>
class ResizeBilinearCPU8Bit : public ResizeBilinearCPU {
 public:
  using ResizeBilinearCPU::ResizeBilinearCPU;
  // Every image. NCHW: v = (1 - dy)((1 - dx) p00) + (1 - dx)(dy p10), + dx((1 - dy) p01), + dx(dy p11) in
  // float, truncated. NC8HW8 (uint8): ((w00 p00 + w10 p10) + w01 p01) + w11 p11, truncated and saturated.
  // -1 (logged) for another layout or an output without the resized shape.
  int forward() override;
};

template <class T>
class ResizeNearestNeighborCPU8Bit : public ResizeNearestNeighborCPU {
 public:
  using ResizeNearestNeighborCPU::ResizeNearestNeighborCPU;
  // Every image: input (min(H - 1, floor(sh j)), min(W - 1, floor(sw k))) copied. -1 (logged) as above.
  int forward() override;
};

extern template class ResizeBilinearCPU8Bit<int8_t>;
extern template class ResizeBilinearCPU8Bit<uint8_t>;
extern template class ResizeNearestNeighborCPU8Bit<int8_t>;
extern template class ResizeNearestNeighborCPU8Bit<uint8_t>;

}  // namespace nolkllm
