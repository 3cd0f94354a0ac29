// The uint8 leaf of Activation: ReLU (code 1) and sigmoid (code 5), each on NCHW and NC8HW8 data. Any
// other code is refused at creation, so a net never runs a layer that would compute nothing.
#pragma once

#include <memory>

#include "inference/runtime/cpu/op/activation_cpu.h"
#include "inference/runtime/cpu/op/quant_layer_utils.h"

namespace nolkllm {

class ActivationCPUUINT8 : public ActivationCPU {
 public:
  // Builds the record of the code from the input and output quantisation; invalid (logged) for another
  // code or unusable scales.
  ActivationCPUUINT8(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                     std::vector<Tensor*>& weights, const lite::ActivationParam& param, Runtime* runtime);

  // NCHW: |N * C * H * W| elements; NC8HW8: the whole padded buffer. ReLU clamps below at the output zero
  // point. The NCHW sigmoid writes codes of scale 1/256 and zero point 0, the NC8HW8 one codes of the
  // output's quantisation. -1 (logged) for another layout or a buffer too small.
  int forward() override;

 private:
  int relu(uint8_t* dst, const uint8_t* src, size_t count);
  int sigmoid(uint8_t* dst, const uint8_t* src, size_t count);

  std::unique_ptr<SigmoidQuantParams> sigmoid_params_;
  std::unique_ptr<ReluQuantParams> relu_params_;
};

}  // namespace nolkllm
