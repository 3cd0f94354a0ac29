// Crop (op type 108): the output keeps the input's shape; a graph whose output is narrower gets the
// leftmost columns.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class CropCPU : public ClassicOperator {
 public:
  // Parameter 0: the crop value; parameter 1: the crop offsets. Both are kept with the op; the crop
  // always starts at row 0 and column 0.
  CropCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
          const lite::CropParam& param, Runtime* runtime);

  // The input's shape.
  int resize() override;

 protected:
  int crop_value_ = 0;
  std::vector<int> crop_offsets_;
};

class CropCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
