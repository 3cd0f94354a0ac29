// The fp32 leaf of Softmax. Every computation subtracts the largest value of what it normalises before
// exponentiating, so large inputs stay finite.
#pragma once

#include "inference/runtime/cpu/op/softmax_cpu.h"

namespace nolkllm {

class SoftmaxCPUFP32 : public SoftmaxCPU {
 public:
  using SoftmaxCPU::SoftmaxCPU;
  // By shape, for every image:
  // - a 1 x 1 plane (any layout): over the channels; NC4HW4 padding lanes become 0;
  // - larger planes, NC4HW4 only (else -2, logged):
  //   - axis 1: each image read as C planes of H rows of W floats; row y keeps its first min(y + 1, W)
  //     values normalised among themselves and 0 after them;
  //   - axis 3: along each row, per channel;
  //   - other axes: over the channels at each pixel, padding lanes 0.
  int forward() override;
};

}  // namespace nolkllm
