// SpaceToDepth (op type 22): gathers b x b blocks of pixels into channels, the inverse of DepthToSpace.
// Channel c of pixel (oy * b + dy, ox * b + dx) becomes channel (dy * b + dx) * C + c of pixel (oy, ox).
// The 8-bit leaves copy bytes: the output carries the input's quantisation.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class SpaceToDepthCPU : public ClassicOperator {
 public:
  // Parameter 0: the block edge b; invalid (logged) below 1.
  SpaceToDepthCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                  const lite::SpaceToDepthParam& param, Runtime* runtime);

  // [N, C * b², H / b, W / b]; -1 (logged), the output left as it was, when H or W is not a multiple of b
  // or the output would not fit.
  int resize() override;

 protected:
  // The forward of every leaf, T the element type (channel block 4 for floats, 8 for bytes).
  template <typename T>
  int spaceToDepthNCxHWx();
  // The output shape for input shape `in`; empty when it has none.
  std::vector<int> outputShape(const std::vector<int>& in) const;

  int blockSize_ = 0;
};

template <typename T>
class SpaceToDepthCPULeaf final : public SpaceToDepthCPU {
 public:
  using SpaceToDepthCPU::SpaceToDepthCPU;
  int forward() override { return spaceToDepthNCxHWx<T>(); }
};

using SpaceToDepthCPUFP32 = SpaceToDepthCPULeaf<float>;
using SpaceToDepthCPUINT8 = SpaceToDepthCPULeaf<int8_t>;
using SpaceToDepthCPUUINT8 = SpaceToDepthCPULeaf<uint8_t>;

class SpaceToDepthCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
