// The fp32 leaf of PixelShuffle on NCHW or NC4HW4 data.
#pragma once

#include "inference/runtime/cpu/op/shuffle_cpu.h"

namespace nolkllm {

class PixelShuffleCPUFP32 : public PixelShuffleCPU {
 public:
  using PixelShuffleCPU::PixelShuffleCPU;
  // Every image; in NC4HW4 the output's padding lanes are not written. Another layout, or an output the
  // last resize did not shape, logs and fails with -1.
  int forward() override;
};

}  // namespace nolkllm
