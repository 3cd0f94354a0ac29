// StackLstm (op type 74): L stacked LSTM layers, advanced one time step per forward. The cell and
// hidden states of every layer carry over from one forward to the next (a stream); the output is the
// last layer's hidden state.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class StackLstmCPU : public ClassicOperator {
 public:
  // Parameters: hidden size H, layers L, forget bias. The states hold N rows (the input's batch now)
  // of H floats per layer, zeroed; the gate views follow the gate order of the model's framework.
  StackLstmCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               const lite::StackLstmParam& param, Runtime* runtime);
  ~StackLstmCPU() override;

  // Output [N, H, S, W]. The input, its rows and the weights are checked against the sizes and the
  // variant: -1 (logged) when they do not fit.
  int resize() override;

 protected:
  // Chosen by the model's framework and layout: pytorch (4-row packed input and recurrent matrices),
  // tensorflow on NC4HW4 (one packed matrix over input and hidden columns, several rows) and
  // tensorflow on NCHW (row-major); none for any other model.
  enum class Variant { kNone, kPytorch, kTensorflow, kTensorflowNCHW };
  Variant variant() const;

  // Floats of one layer's gate weights for an input of `inputs` values per row (the later layers,
  // whose input is H wide, have as many); -1 (logged) when the weights' row width does not fit.
  int64_t layerWeightFloats(int inputs, const char* func) const;
  // The gate weights and biases of every layer and the layers' stride, or false (logged) when the
  // weight tensors do not hold them.
  bool gateWeights(int inputs, const float** w, const float** b, int64_t* layer_floats, const char* func) const;

  int hidden_size_ = 0;
  int num_layers_ = 1;
  float forget_bias_ = 0.0f;
  int state_rows_ = 0;  // rows the states were sized for
  float* c_state = nullptr;
  float* h_state = nullptr;
  float* hidden_data = nullptr;
  // Views of the gate vectors in hidden_data; null for a model without a variant.
  float* input_gate = nullptr;
  float* forget_gate = nullptr;
  float* cell_gate = nullptr;
  float* output_gate = nullptr;
};

class StackLstmCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
