// The fp32 leaves of ResizeBilinear and ResizeNearestNeighbor on NC4HW4 data: whole 4-channel pixels,
// every image of the batch.
#pragma once

#include "inference/runtime/cpu/op/resize_cpu.h"

namespace nolkllm {

class ResizeBilinearCPUFP32 : public ResizeBilinearCPU {
 public:
  using ResizeBilinearCPU::ResizeBilinearCPU;
  // Source coordinate of output row j: j * sh, or (j + 0.5) * sh - 0.5 with the half-pixel flag, where
  // sh = (H - 1) / (Ho - 1) with align_corners (and Ho > 1), else H / Ho (columns alike); the four
  // neighbours clamp to the image. -1 (logged) for another layout or an unshaped output.
  int forward() override;
};

class ResizeNearestNeighborCPUFP32 : public ResizeNearestNeighborCPU {
 public:
  using ResizeNearestNeighborCPU::ResizeNearestNeighborCPU;
  // Per axis: a factor above 1 takes input index floor(o / (out / in)), a factor of 1 or less takes
  // o * trunc(1 / factor). -1 (logged) as above.
  int forward() override;
};

}  // namespace nolkllm
