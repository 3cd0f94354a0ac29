// The LLM linear layer (LLM op 1): every token row of the input [1, T, K] times the weight matrix (N rows
// of K values), plus a bias, optionally followed by Gelu or Silu through the weights file's fp16 tables.
// It keeps the convolution operator's name but performs no convolution.
//
// The middle class reads the attributes, takes the weight tensors and owns `resize` with the int8
// activation scratch; the data-type leaves own `forward`.
#pragma once

#include <cstdint>
#include <vector>

#include "inference/runtime/cpu/llm_op/llm_operator.h"

namespace nolkllm {

// Activation codes shared with the engine's activation types.
constexpr int kLinearNoActivation = 0;
constexpr int kLinearGelu = 9;
constexpr int kLinearSilu = 13;

class Conv2dLLMCPU : public Operator {
 public:
  Conv2dLLMCPU(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs, std::vector<Tensor*>& weights,
               AttrMap& attrs, Runtime* runtime, int op_index);
  ~Conv2dLLMCPU() override;

  // Output [d0, T, N] and fresh scratch: T*K int8 activations and T*(K/G) fp16 scales. -2 (logged) when
  // the shapes break the leaf's kernel limits or the scratch cannot be allocated.
  int resize() override;
  int forward() override { return 0; }
  int reserved() override { return 0; }

 protected:
  // The leaf's kernel limits for a weight of K inputs and N channels; 0 or -2 (logged).
  virtual int checkLimits(int K, int N) const { return 0; }
  // 0 when `resize` left scratch for this forward; otherwise -2 (logged).
  int checkScratch() const;
  void freeScratch();
  // 0 when the activation has its table (or there is no activation); otherwise -2 (logged).
  int checkTable() const;
  // The leaf's bias data: the bias tensor's, or a zero array of N elements owned by the operator;
  // null, and the operator invalid, when that array cannot be allocated.
  const void* biasData(size_t element_size);

  FeatureMap* input_ = nullptr;
  FeatureMap* output_ = nullptr;
  Tensor* weight_ = nullptr;  // not owned
  Tensor* bias_ = nullptr;    // not owned; null without "use_bias"
  bool use_bias_ = false;
  int activation_ = kLinearNoActivation;
  int num_of_threads_ = 4;
  std::vector<int> pads_, strides_, dilations_;  // read, not used by the computation
  int8_t* act_int8_ = nullptr;   // malloc'd, T*K bytes; row t at t*K
  __fp16* act_scale_ = nullptr;  // malloc'd, T*(K/G) values; row t at t*(K/G)
  int compute_type_ = 2;         // 2 fp16 activations, 6 int8 activations (fp16 leaf only)
  const __fp16* table_ = nullptr;  // the runtime's Gelu or Silu table for the activation code

 private:
  void* zero_bias_ = nullptr;  // malloc'd when there is no bias tensor
};

// Float activations: fp32 or fp16 weights by the float kernels, 4-bit weights of layout 0 or 2 on int8
// activations.
class Conv2dLLMCPUFP32 : public Conv2dLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = false;
  Conv2dLLMCPUFP32(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);
  // 0; -2 without scratch, for an unsupported weight type or 4-bit layout, or without the activation's table.
  int forward() override;

 protected:
  int checkLimits(int K, int N) const override;

 private:
  const float* bias_data_ = nullptr;
};

// Half-precision activations. Compute type 6 quantises them to int8 for 4-bit weights of layout 0 or 2;
// compute type 2 keeps them in fp16 for 4-bit quad rows, int8 four-plane rows or fp16 rows.
class Conv2dLLMCPUFP16 : public Conv2dLLMCPU {
 public:
  static constexpr bool kNeedsFp16Arith = true;
  Conv2dLLMCPUFP16(std::vector<FeatureMap*>& inputs, std::vector<FeatureMap*>& outputs,
                   std::vector<Tensor*>& weights, AttrMap& attrs, Runtime* runtime, int op_index);
  // 0; -2 for an unsupported compute type, weight type or 4-bit layout, without scratch, or without the
  // activation's table.
  int forward() override;

 protected:
  int checkLimits(int K, int N) const override;

 private:
  int forward_int8_compute();
  int forward_fp16_compute();
  // The activation pass, the release of the scratch and the profiler stop that close both paths.
  void finish(__fp16* y, int T, int N);

  const __fp16* bias_data_ = nullptr;
};

class Conv2dLLMCPUCreator : public LLMCPUCreator<Conv2dLLMCPUFP32, Conv2dLLMCPUFP16> {
 public:
  Conv2dLLMCPUCreator();
};

}  // namespace nolkllm
