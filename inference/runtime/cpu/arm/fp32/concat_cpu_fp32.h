// The fp32 leaf of Concat on NC4HW4 data.
#pragma once

#include "inference/runtime/cpu/op/concat_cpu.h"

namespace nolkllm {

class ConcatCPUFP32 : public ConcatCPU {
 public:
  // Invalid (doActivation's message logged) for an activation code doActivation does not compute.
  ConcatCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                const lite::ConcatParam& param, Runtime* runtime);
  // Joins the inputs, then applies the activation in place. Fails (-1, logged) for another layout, an
  // axis other than 1 and 3, or inputs that do not fit the output.
  int forward() override;

 private:
  // Axis 3. Inputs of whole channel blocks are copied block by block and single-channel inputs lane by
  // lane into shared blocks while every input starts on the lane its position in the list gives it;
  // any other list goes channel by channel.
  int concatChannels(float* dst);
  // Axis 1: per image and channel block (as many as the first input has), each input's share of that
  // block in turn, which stacks the inputs' rows; the output holds `count` elements.
  int concatRows(float* dst, int64_t count);
};

}  // namespace nolkllm
