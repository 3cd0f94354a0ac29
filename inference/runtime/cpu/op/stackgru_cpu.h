// StackGru (op type 107): L stacked GRU layers, advanced one time step per forward. Every layer's
// hidden state carries over from one forward to the next (a stream); the output is the last layer's
// hidden state. Only pytorch models are computed.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class StackGruCPU : public ClassicOperator {
 public:
  // Parameters: hidden size H, layers L, a third size (stored only). The state holds N rows (the
  // input's batch now) of H floats per layer, zeroed.
  StackGruCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
              const lite::StackGruParam& param, Runtime* runtime);
  ~StackGruCPU() override;

  // Output [N, H, S, W]. For a pytorch model the input and the weights are checked against the sizes:
  // -1 (logged) when they do not fit.
  int resize() override;

 protected:
  // Floats of one layer's packed input and recurrent matrices for an input of `inputs` values.
  int64_t layerWeightFloats(int64_t inputs) const;
  // The gate weights and biases of every layer, or false (logged) when the weight tensors do not hold
  // them.
  bool gateWeights(int64_t inputs, const float** w, const float** b, const char* func) const;

  int hidden_size_ = 0;
  int num_layers_ = 1;
  float third_size_ = 0.0f;
  float* h_state = nullptr;
  float* hidden_data = nullptr;
  // Views of the gate vectors in hidden_data, set for pytorch models: update z, reset r, candidate n.
  float* update_gate = nullptr;
  float* reset_gate = nullptr;
  float* candidate_gate = nullptr;
};

class StackGruCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
