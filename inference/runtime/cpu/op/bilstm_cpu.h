// BiLstm (op type 72): a forward and a backward LSTM cell over the T rows of the input (dim 0), the two
// hidden vectors of each step side by side in the output.
#pragma once

#include "inference/runtime/cpu/op/classic_operator.h"

namespace nolkllm {

class BiLstmCPU : public ClassicOperator {
 public:
  // Parameters 5 hidden size H, 6 stored only, 7 directions D, 8 input width I. The state and gate
  // buffers are sized from them here, zeroed.
  BiLstmCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
            const lite::BiLstmParam& param, Runtime* runtime);
  ~BiLstmCPU() override;

  // Output [N, 2H, S, W]. The sizes are checked against the input and the weights present: -1 (logged)
  // when they do not fit.
  int resize() override;

 protected:
  // Whether the hidden size (a positive multiple of 4, at most 65536), the direction count (2) and the
  // input width (1 to 2^20) are ones the operator computes with.
  bool sizesUsable() const;
  // Floats of one direction's packed input and recurrent matrices, and its biases.
  int64_t directionWeightFloats() const;
  // The packed weights and biases, or null (logged) when either is missing or too short.
  bool weightsFit(const float** w, const float** b) const;

  int hidden_size_ = 0;
  int second_size_ = 0;
  int num_directions_ = 2;
  int input_size_ = 0;
  float* c_state = nullptr;
  float* h_state = nullptr;
  float* hidden_data = nullptr;
};

class BiLstmCPUCreator : public CPURuntime::Creator {
 public:
  using CPURuntime::Creator::create;
  Operator* create(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
                   const lite::LiteLayer* layer, Runtime* runtime) override;
};

}  // namespace nolkllm
