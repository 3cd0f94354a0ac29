// ChannelShuffle (op type 99) and PixelShuffle (op type 101), fp32 only. ChannelShuffle interleaves the
// channels of `groups_` groups: output channel j * G + g takes input channel g * K + j (K = C / G).
// PixelShuffle moves blocks of r * r channels into r x r pixels: input channel c' * r * r + i * r + j of
// pixel (h, w) becomes channel c' of pixel (h * r + i, w * r + j).
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class ChannelShuffleCPU : public ClassicOperator {
 public:
  // Parameter 0: the group count (0 when absent); the leaf computes 2 groups only.
  ChannelShuffleCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                    std::vector<Tensor*>& weights, const lite::ChannelShuffleParam& param, Runtime* runtime);
  // The input's shape.
  int resize() override;

 protected:
  int groups_ = 2;
};

class PixelShuffleCPU : public ClassicOperator {
 public:
  // Parameter 0: the upscale factor r; invalid (logged) below 1.
  PixelShuffleCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                  const lite::PixelShuffleParam& param, Runtime* runtime);
  // [N, C / r², H * r, W * r]; -1 (logged) when C is not a multiple of r² or the output would not fit.
  int resize() override;

 protected:
  // The output shape for input shape `in`; empty when it has none.
  std::vector<int> outputShape(const std::vector<int>& in) const;

  int upscale_factor_ = 0;
};

class ChannelShuffleCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

class PixelShuffleCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
