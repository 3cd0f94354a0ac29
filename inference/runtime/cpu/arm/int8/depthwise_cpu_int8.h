// The int8 leaf of Depthwise: symmetric int8 weights, one multiplier and shift per channel from the
// kernel's per-channel scales, computed on NC8HW8 data (tiles through the assembly kernel) or NCHW data
// (a scalar loop); every image of a batch. See arm/depthwise_8bit.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/runtime/cpu/op/depthwise_cpu.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

class DepthwiseCPUINT8 : public DepthwiseCPU {
 public:
  // Builds the requantisation record; invalid (logged) when a zero point lies outside int8, the kernel
  // lacks a usable scale per channel, or a weight or bias tensor is shorter than what is read.
  DepthwiseCPUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::DepthwiseParam& param, Runtime* runtime);

  // -1 (logged) for a layout other than NC8HW8 and NCHW, or buffers too small for the shapes.
  int forward() override;
  int resize() override { return resize8Bit(); }

 private:
  std::unique_ptr<RequantParams> requant_;
  const int8_t* weights_ = nullptr;  // the model's kernel, checked at creation
  std::vector<int32_t> bias_int32_;  // per (padded) channel; zeros past C and without a bias
};

}  // namespace nolkllm
