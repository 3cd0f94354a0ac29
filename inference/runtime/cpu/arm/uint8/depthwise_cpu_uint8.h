// The uint8 leaf of Depthwise: zero points for input, weights and output and one multiplier and shift
// for the tensor, computed on NC8HW8 data (tiles through the assembly kernels) or NCHW data (a scalar
// loop); every image of a batch. See arm/depthwise_8bit.h.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "inference/runtime/cpu/op/depthwise_cpu.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

class DepthwiseCPUUINT8 : public DepthwiseCPU {
 public:
  // Builds the requantisation record; invalid (logged) when a scale is unusable, a zero point lies
  // outside uint8, or a weight or bias tensor is shorter than what is read.
  DepthwiseCPUUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, const lite::DepthwiseParam& param, Runtime* runtime);

  // -1 (logged) for a layout other than NC8HW8 and NCHW, or buffers too small for the shapes.
  int forward() override;
  int resize() override { return resize8Bit(); }

 private:
  std::unique_ptr<UInt8RequantParams> requant_;
  // The model's kernel; in NC8HW8 a copy whose padding channels hold the weight zero point, so they add
  // nothing and yield the output zero point.
  std::vector<uint8_t> weights_;
  std::vector<int32_t> bias_int32_;  // per (padded) channel; zeros past C and without a bias
};

}  // namespace nolkllm
