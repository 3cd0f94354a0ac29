// The fp32 leaf of LayerNorm.
#pragma once

#include "inference/runtime/cpu/op/layernorm_cpu.h"

namespace nolkllm {

class LayerNormCPUFP32 : public LayerNormCPU {
 public:
  using LayerNormCPU::LayerNormCPU;
  // For every image and pixel, its C features: the mean from 4 interleaved partial sums, the variance
  // from squares accumulated in double, epsilon 1e-6, then gain and bias; read and written in the net's
  // layout (NCHW or NC4HW4).
  int forward() override;
};

}  // namespace nolkllm
