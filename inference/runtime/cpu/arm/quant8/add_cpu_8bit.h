// The 8-bit leaves of Add share one forward: two NC8HW8 tensors of one shape, each in its own
// quantisation, brought to a common scale with 20 bits of headroom, added in 32 bits and requantised to
// the output, all in integer arithmetic. No broadcasting and no fused activation.
#pragma once

#include <memory>

#include "inference/runtime/cpu/op/add_cpu.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

template <class T>
class AddCPU8Bit : public AddCPU {
 public:
  // Invalid (logged) when a scale is unusable or a zero point lies outside the type.
  AddCPU8Bit(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
             const lite::AddParam& param, Runtime* runtime);

  // The output takes the first input's shape in the net's layout; the forward decides what it runs.
  int resize() override;

  // -2 (logged) for inputs of different shapes; 0 without computing (logged) for a layout other than
  // NC8HW8; -1 (logged) for buffers too small. Padding lanes are computed like the others.
  int forward() override;

 private:
  std::unique_ptr<AddQuantParams> params_;
};

extern template class AddCPU8Bit<int8_t>;
extern template class AddCPU8Bit<uint8_t>;

}  // namespace nolkllm
