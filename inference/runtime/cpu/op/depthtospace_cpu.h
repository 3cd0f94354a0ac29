// DepthToSpace (op type 113): spreads groups of channels over b x b blocks of pixels. Input channel
// (dy * b + dx) * C' + c of pixel (h, w) becomes channel c of pixel (h * b + dy, w * b + dx), C' being
// C / (b * b). The 8-bit leaves copy bytes: the output carries the input's quantisation.
#pragma once

#include <cstdint>

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class DepthToSpaceCPU : public ClassicOperator {
 public:
  // Parameter 0: the block edge b; invalid (logged) below 1.
  DepthToSpaceCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                  const lite::DepthToSpaceParam& param, Runtime* runtime);

  // [N, C / b², H * b, W * b]; -1 (logged) when C is not a multiple of b² or the output would not fit.
  int resize() override;

 protected:
  // The forward of every leaf, T the element type (channel block 4 for floats, 8 for bytes).
  template <typename T>
  int depthToSpaceNCxHWx();
  // The output shape for input shape `in`; empty when it has none.
  std::vector<int> outputShape(const std::vector<int>& in) const;

  int blockSize_ = 0;
};

template <typename T>
class DepthToSpaceCPULeaf final : public DepthToSpaceCPU {
 public:
  using DepthToSpaceCPU::DepthToSpaceCPU;
  int forward() override { return depthToSpaceNCxHWx<T>(); }
};

using DepthToSpaceCPUFP32 = DepthToSpaceCPULeaf<float>;
using DepthToSpaceCPUINT8 = DepthToSpaceCPULeaf<int8_t>;
using DepthToSpaceCPUUINT8 = DepthToSpaceCPULeaf<uint8_t>;

class DepthToSpaceCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
