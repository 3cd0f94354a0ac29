// The fp32 leaf of Pooling on NC4HW4 data, 4 channels at a time: border pixels over windows clipped to
// the input, the interior without bounds tests, then ReLU when the activation code is 1.
#pragma once

#include "inference/runtime/cpu/op/pooling_cpu.h"

namespace nolkllm {

class PoolingCPUFP32 : public PoolingCPU {
 public:
  using PoolingCPU::PoolingCPU;
  // Every image and channel block, split over the threads. A border average divides by the taps inside
  // the input for tensorflow models (framework id 0) and by the whole window otherwise; a window with no
  // tap inside the input gives 0. -2 (logged) for a layout other than NC4HW4.
  int forward() override;

 private:
  void maxPoolForward(float* dst, const float* src, int64_t images, int64_t blocks);
  void avgPoolForward(float* dst, const float* src, int64_t images, int64_t blocks);
};

}  // namespace nolkllm
