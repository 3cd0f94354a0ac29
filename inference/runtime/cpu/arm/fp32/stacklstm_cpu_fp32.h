// The fp32 leaf of StackLstm: one time step of every stacked layer per forward, in the variant of the
// model (pytorch, tensorflow on NC4HW4, tensorflow on NCHW), each layer as gate products, gate
// nonlinearities and the state update.
#pragma once

#include "inference/runtime/cpu/op/stacklstm_cpu.h"

namespace nolkllm {

class StackLstmCPUFP32 : public StackLstmCPU {
 public:
  using StackLstmCPU::StackLstmCPU;
  // Continues the states of the previous forward. -1 (logged) for a model without a variant, or when
  // the input, output or weights do not hold what the sizes need.
  int forward() override;

 private:
  // One layer's step on one row: x the layer's input, w and b the layer's weights and biases, h and c
  // the row's states.
  void pytorchLayer(const float* x, const float* w, const float* b, float* h, float* c);
  void tensorflowLayer(const float* x, int64_t in_blocks, const float* w, const float* b, float* h, float* c);
  void tensorflowNCHWLayer(const float* x, int64_t inputs, const float* w, const float* b, float* h, float* c);
  // The nonlinearities and the update, once the gate products are in the gate views.
  void finishLayer(float forget_bias, float* h, float* c);
};

}  // namespace nolkllm
