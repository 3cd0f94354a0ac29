// The fp32 leaf of ChannelShuffle on NC4HW4 data.
#pragma once

#include "inference/runtime/cpu/op/shuffle_cpu.h"

namespace nolkllm {

class ChannelShuffleCPUFP32 : public ChannelShuffleCPU {
 public:
  using ChannelShuffleCPU::ChannelShuffleCPU;
  // Every image with 2 groups; the output's padding lanes are not written. Another layout, another
  // group count or an odd channel count logs its message and fails with -1, the output untouched.
  int forward() override;
};

}  // namespace nolkllm
