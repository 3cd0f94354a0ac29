// The fp32 leaf of BatchNorm.
#pragma once

#include "inference/runtime/cpu/op/batchnorm_cpu.h"

namespace nolkllm {

class BatchNormCPUFP32 : public BatchNormCPU {
 public:
  using BatchNormCPU::BatchNormCPU;
  // Every image: the affine step with ReLU (code 1) or ReLU6 (code 2) fused; any other code doActivation
  // computes follows over the output, codes it does not compute leave the affine result.
  int forward() override;
};

}  // namespace nolkllm
