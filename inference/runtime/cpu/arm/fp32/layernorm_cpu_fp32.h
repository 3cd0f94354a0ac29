// The fp32 leaf of LayerNorm.
#pragma once

#include "inference/runtime/cpu/op/layernorm_cpu.h"

namespace nolkllm {

class LayerNormCPUFP32 : public LayerNormCPU {
 public:
  using LayerNormCPU::LayerNormCPU;
  // For every image and pixel, its C features normalised in place of the layout.
  int forward() override;
};

}  // namespace nolkllm
