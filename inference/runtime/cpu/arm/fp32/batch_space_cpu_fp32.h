// The fp32 leaves of SpaceToBatchND and BatchToSpaceND on NC4HW4 data: whole 4-channel pixels move,
// padding lanes included, for every image of the batch.
#pragma once

#include "inference/runtime/cpu/op/batch_space_cpu.h"

namespace nolkllm {

class SpaceToBatchNDCPUFP32 : public SpaceToBatchNDCPU {
 public:
  using SpaceToBatchNDCPU::SpaceToBatchNDCPU;
  // Every pixel of every output entry is written: a copied input pixel, or zeros where it falls in the
  // padding. -1 (logged) for another layout or an output the last resize did not shape.
  int forward() override;
};

class BatchToSpaceNDCPUFP32 : public BatchToSpaceNDCPU {
 public:
  // Checks that a bias holds ceil(C/4) * 4 floats for the model's input; invalid (logged) otherwise.
  // An activation code doActivation does not compute is refused here (fusedActivationComputes).
  BatchToSpaceNDCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                        std::vector<Tensor*>& weights, const lite::BatchToSpaceNDParam& param, Runtime* runtime);
  // Every output pixel receives the one input pixel that maps to it (plus the bias), input pixels in the
  // crop are dropped, then the activation runs over the whole output. -1 (logged) as above.
  int forward() override;
};

}  // namespace nolkllm
