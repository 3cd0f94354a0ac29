// The fp32 leaf of FullyConnected on NC4HW4 data: the 1x1 road of the convolution leaf over each image's
// pixels, with the kernel pre-blocked as a 1x1 convolution's ([out block][in block][in lane][out lane])
// and the bias in whole blocks. Planes large enough to pack go through 16-pixel tiles in scratch planned
// at the size the forward packs into.
#pragma once

#include <cstddef>

#include "inference/runtime/cpu/op/fullyconnected_cpu.h"

namespace nolkllm {

class FullyConnectedCPUFP32 : public FullyConnectedCPU {
 public:
  // Checks that the kernel and bias extents the forward reads lie in their tensors, then plans the
  // scratch; invalid (logged) otherwise.
  // An activation code doActivation does not compute is refused here (fusedActivationComputes).
  FullyConnectedCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                        std::vector<Tensor*>& weights, const lite::FullyConnectedParam& param, Runtime* runtime);

  // The family's shape, then the scratch for it: -4 (logged) without an intermediate buffer when the
  // shape packs.
  int resize() override;
  // Every image of the batch; -1 (logged) for a layout other than NC4HW4.
  int forward() override;

 private:
  int planScratch();

  void* scratch_ = nullptr;
  size_t scratch_size_ = 0;
};

}  // namespace nolkllm
